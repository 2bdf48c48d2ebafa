// The four helpers the whole library uses, hook bodies or not: the debug trace, the shared
// radio switcher, and two questions the host answers (on external power; locked, below 7.0).
// Any thread: they keep no state of their own.
#pragma once

#include "hook/ask.h"
#include "hook/kelver.h"
#include "platform/foundation/system.h"

namespace klv {

inline void trace(const char* text) {
  sys::trace(text);
}

inline Kelver* kelver() {
  return Kelver::sharedInstance();
}

inline bool onAC() {
  return askBool(sharedObject("SBUIController", "sharedInstance"), "isOnAC");
}
inline bool awayLocked() {
  return askBool(sharedObject("SBAwayController", "sharedAwayController"), "isLocked");
}

}  // namespace klv
