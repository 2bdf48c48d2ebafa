// The rules of what the saver owes; hook/owed.h lists them.
#include "hook/owed.h"

#include "hook/hooks.h"

namespace klv {

Owed& owed() {
  return flags();
}

// ---- Switching on ----

void raiseRate() {
  kelver()->switchOn3G();
  Owed& o = owed();
  set(o.connectionLockOff, false);
  set(o.wiFiRateOff, false);
}

void switchDataOn() {
  kelver()->switchOnData();
  set(owed().dataLockOff, false);
}

void raiseRateIfManagedOrOwed() {
  Owed& o = owed();
  if (is(flags().onlyData) && !is(o.connectionLockOff) && !is(o.wiFiRateOff)) return;
  raiseRate();
}

void fullRaise(RaiseOrder order) {
  if (order == RaiseOrder::DataFirst) {
    switchDataOn();
    raiseRateIfManagedOrOwed();
  } else {
    raiseRateIfManagedOrOwed();
    switchDataOn();
  }
}

// ---- Lock bookkeeping ----

void lockLoweredRate(BOOL switchedOff) {
  if (switchedOff == YES) set(owed().connectionLockOff, true);
}

void lockLoweredData(BOOL switchedOff) {
  if (switchedOff == YES) set(owed().dataLockOff, true);
}

bool lockOwes() {
  return is(owed().dataLockOff) || is(owed().connectionLockOff);
}

bool restoreWaitsForWiFiLoss() {
  return is(flags().viaWiFi) && wiFiRecordOpen();
}

void payLockDebts() {
  Owed& o = owed();
  if (is(o.connectionLockOff)) raiseRate();
  if (is(o.dataLockOff)) switchDataOn();
}

namespace {
// The rate half of a locked case: the unlock raises it, unless the settings leave the rate
// alone and no lowering of the Wi-Fi branch is still owed.
void rateToUnlock(RateToUnlock rate) {
  if (rate == RateToUnlock::Always || !is(flags().onlyData) || is(owed().wiFiRateOff)) {
    set(owed().connectionLockOff, true);
  }
}
}  // namespace

void dataOnRateToUnlock(RateToUnlock rate) {
  switchDataOn();
  rateToUnlock(rate);
}

void bothToUnlock() {
  set(owed().dataLockOff, true);
  rateToUnlock(RateToUnlock::UnlessOnlyData);
}

void forgetLockDebts() {
  Owed& o = owed();
  set(o.dataLockOff, false);
  set(o.connectionLockOff, false);
  set(o.wiFiRateOff, false);
}

// ---- The Wi-Fi record ----

void wiFiReached() {
  set(owed().wasWiFiLastConnection, true);
}

bool wiFiRecordOpen() {
  return owed().wasWiFiLastConnection.load() == YES;
}

void wiFiRecordSettled() {
  set(owed().wasWiFiLastConnection, false);
}

void wiFiSwitchedOff() {
  set(owed().wasWiFiLastConnection, false);
}

void forcedRaiseFoundWiFiOn() {
  set(owed().wasWiFiLastConnection, true);
}

void wiFiBranchLowered(BOOL rateSwitchedOff) {
  if (rateSwitchedOff == YES) set(owed().wiFiRateOff, true);
}

}  // namespace klv
