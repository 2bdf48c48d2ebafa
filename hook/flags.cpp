// The one runtime flags record and the reset of each of its parts.
#include "hook/flags.h"

namespace klv {

Flags& flags() {
  static Flags* f = new Flags;  // lives as long as the host process
  return *f;
}

SettingsSnapshot& settings() {
  return flags();
}

EventState& events() {
  return flags();
}

Owed& owed() {
  return flags();
}

Slots& slots() {
  static Slots* s = new Slots;
  return *s;
}

void SettingsSnapshot::reset() {
  for (Flag* f : {&KLVEnabled, &onlyData, &lockEnabledKLV, &keepEDGE, &ignoreCharging}) {
    set(*f, false);
  }
  lockDelay.store(0);
  settingsDict = nullptr;
}

void EventState::reset() {
  for (Flag* f : {&isFirstLoad2, &viaWiFi, &intReachable, &deviceIsLocked}) set(*f, false);
  lastLockDate = nullptr;
  locks = locksAtUnlock = 0;
}

void Owed::reset() {
  for (Flag* f : {&connectionLockOff, &dataLockOff, &wasWiFiLastConnection, &wiFiRateOff,
                  &scheduleRateOff, &scheduleDataOff}) {
    set(*f, false);
  }
  scheduleHolders.clear();
}

}  // namespace klv
