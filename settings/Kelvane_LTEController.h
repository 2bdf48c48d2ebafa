// The root settings pane: rows from the specifier file "Kelvane_LTE", loaded once; every row
// of its fourth group opens the schedule list.
#pragma once

#include "platform/preferences/pscontrollers.h"

namespace kelvane {
// The runtime class of the pane.
Class Kelvane_LTEControllerClass();

// The section of the root pane whose rows open the schedule list.
inline constexpr long kScheduleSection = 3;
}  // namespace kelvane
