// The root settings pane: rows from the specifier file "Kelvane_LTE", loaded once; every row
// of its fourth group opens the schedule list. Also the page of the device's applications,
// whose switches mark the applications that hold off switching.
#pragma once

#include "platform/preferences/pscontrollers.h"

namespace kelvane {
// The runtime classes of the pane and the applications page.
Class Kelvane_LTEControllerClass();
Class KelvaneApplicationsControllerClass();

// The section of the root pane whose rows open the schedule list.
inline constexpr long kScheduleSection = 3;

struct InstalledApp {
  std::string bundleIdentifier;
  std::string displayName;
};
// The applications of the device (Applications/*.app/Info.plist), sorted by display name.
// Applications whose Info.plist cannot be read or names no bundle identifier are left out.
std::vector<InstalledApp> installedApplications();
}  // namespace kelvane
