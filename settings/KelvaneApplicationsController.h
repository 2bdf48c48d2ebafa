// The page of the device's applications: one switch per application, stored under "Kelvane-"
// followed by its bundle identifier, marking the applications that hold off switching.
#pragma once

#include <string>
#include <vector>

#include "platform/preferences/pscontrollers.h"

namespace kelvane {
// The runtime class of the page.
Class KelvaneApplicationsControllerClass();

struct InstalledApp {
  std::string bundleIdentifier;
  std::string displayName;
};
// The applications of the device (Applications/*.app/Info.plist), sorted by display name.
// Applications whose Info.plist cannot be read or names no bundle identifier are left out.
std::vector<InstalledApp> installedApplications();
}  // namespace kelvane
