// The Wi-Fi power-state reaction: switching Wi-Fi off raises the radio again, or, while the
// screen is locked, does what the lock settings allow and records what the unlock owes.
//
// It runs on the thread on which SpringBoard reports power changes, which is the main thread
// (host/surface.h), and so does its forced raise, a delayed perform on the main run loop.
#include "hook/hooks.h"

namespace klv {
namespace {

constexpr double kForcedRaiseDelay = 20.0;

bool wiFiEnabled(id manager) {
  return askBool(manager, "wiFiEnabled");
}

void powerStateNormal() {
  trace("Kelvane: PowerState normal");
  fullRaise(RaiseOrder::RateFirst);
}

// The refused path: a forced raise 20 seconds later while Wi-Fi stays off.
void scheduleForcedRaise(id manager) {
  if (is(flags().KLVEnabled) && !wiFiEnabled(manager)) {
    trace("Kelvane - Can't Change State");
    why::held(why::Point::PowerOff, "turnOnDateLate", kForcedRaiseDelay);
    scheduleAfter(manager, selTurnOnDateLate(), kForcedRaiseDelay);
  }
}

}  // namespace

namespace ios7 {

void powerStateDidChange(id self, SEL cmd) {
  KLV_ASSERT_MAIN_THREAD();
  trace("Kelvane: Power State Changed");
  why::For why(why::Occasion::WiFiOff, why::Point::PowerOff);
  Flags& f = flags();
  if (!wiFiEnabled(self)) wiFiSwitchedOff();
  if (is(f.KLVEnabled)) {
    if (wiFiEnabled(self) || !kelver()->canChangeState() || tetheringOn()) {
      scheduleForcedRaise(self);
    } else {
      // A lowering the lock scheduled must not follow.
      if (id lockController = sharedObject("SBDeviceLockController", "sharedController")) {
        cancelRetry(lockController, selKelvIt(), why::Point::Lowering);
      }
      const bool locked = is(f.lockEnabledKLV) && is(f.deviceIsLocked);
      // isOnAC is asked only for a locked case, and only with the charging exemption on.
      const bool exempt = locked && is(f.ignoreCharging) && onAC();
      if (locked && is(f.keepEDGE) && !exempt) {
        trace("Kelvane: PowerState with keepEdge");
        dataOnRateToUnlock(RateToUnlock::UnlessOnlyData);
      } else if (locked && !exempt) {
        bothToUnlock();
      } else {
        powerStateNormal();
      }
    }
  }
  callPrevious(slots().powerStateDidChange7, self, cmd);
}

}  // namespace ios7

namespace pre7 {

void powerStateDidChange(id self, SEL cmd) {
  KLV_ASSERT_MAIN_THREAD();
  trace("Kelvane: Power State Changed");
  why::For why(why::Occasion::WiFiOff, why::Point::PowerOff);
  Flags& f = flags();
  if (!wiFiEnabled(self)) wiFiSwitchedOff();
  if (is(f.KLVEnabled)) {
    if (wiFiEnabled(self) || !kelver()->canChangeState()) {
      scheduleForcedRaise(self);
    } else {
      const bool locked = awayLocked();
      // Leaving the rate low is only right when an unlock will raise it, so the locked case
      // needs lock handling; otherwise the locked device gets the full raise.
      const bool lockAware = locked && is(f.keepEDGE) && is(f.lockEnabledKLV);
      const bool exempt = lockAware && is(f.ignoreCharging) && onAC();
      if (lockAware && !exempt) {
        trace("Kelvane: PowerState with keepEdge");
        dataOnRateToUnlock(RateToUnlock::Always);
      } else {
        powerStateNormal();
      }
    }
  }
  callPrevious(slots().powerStateDidChange6, self, cmd);
}

}  // namespace pre7

void turnOnDateLate(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  cancelRetry(self, selTurnOnDateLate(), why::Point::PowerOff);
  trace("Kelvane: turnOnLate");
  why::For why(why::Occasion::ForcedRaise, why::Point::PowerOff);
  // With the master switch off no evaluation would give anything back later: raise now.
  if (wiFiEnabled(self) && is(flags().KLVEnabled)) {
    // Wi-Fi is back on: the raise is the Wi-Fi record's again. Joined with internet, the loss
    // of that connection gives it back; otherwise no loss is coming (it was reported when
    // Wi-Fi went off), so the evaluation's restore branch gives it back now.
    forcedRaiseFoundWiFiOn();
    if (!reachingThroughWiFi()) restoreWiFiRecordNow();
    return;
  }
  fullRaise(RaiseOrder::RateFirst);
  wiFiRecordSettled();  // a reach through Wi-Fi since the switch-off is given back too
}

}  // namespace klv
