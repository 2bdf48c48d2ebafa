// The lock-state reaction: lowering the radio a while after the screen locks, and restoring
// exactly what the lock lowered when it unlocks.
//
// What the lock owes (the lock bookkeeping) and the rules for it are in hook/owed.h.
#include "hook/hooks.h"

namespace klv {
namespace {

constexpr double kRetryDelay = 300.0;
constexpr double kLockRepeatWindow = 11.0;

bool lockHandlingOn() {
  return is(flags().lockEnabledKLV) && is(flags().KLVEnabled);
}

// On external power with the charging setting on, the lowering after a lock changes nothing;
// the trace says why.
bool chargingExempt() {
  if (!is(flags().ignoreCharging) || !onAC()) return false;
  why::skipped(why::Reason::Charging);
  return true;
}

// The lock message drops a pending lowering and a pending restore retry, then arms the
// lowering when lock handling is on.
void armLowering(id controller) {
  cancelRetry(controller, selKelvIt(), why::Point::Lowering);
  if (lockHandlingOn()) {
    trace("Kelvane: lock");
    scheduleAfter(controller, selKelvIt(), static_cast<double>(flags().lockDelay.load()));
  }
}

// A new lock (or a schedule's reset) drops the retry of a refused restore, and one that a
// restore still running on its worker would arm later.
void dropRestoreRetry(id controller) {
  ++events().locks;
  cancelRetry(controller, selRevertKelver(), why::Point::Restore);
}

void startRestore(id controller) {
  cancelRetry(controller, selKelvIt(), why::Point::Lowering);
  trace("Kelvane: unlocked");
  events().locksAtUnlock = events().locks;
  RunLoop::performInBackground(controller, selRevertKelver(), nullptr);
}

// Arms the retry of a refused restore, replacing one already pending. On the main thread,
// in order with the lock messages: a lock that came since the unlock has dropped it.
void armRestoreRetry(id controller) {
  if (events().locks != events().locksAtUnlock) {
    why::forget(why::Point::Restore);
    return;
  }
  cancelPending(controller, selRevertKelver());
  scheduleAfter(controller, selRevertKelver(), kRetryDelay);
}

// Shared by both groups; `tetheringCounts` adds the tethering test of the newer group.
void revert(id controller, bool tetheringCounts) {
  trace("Kelvane: reverting Kelver");
  why::For why(why::Occasion::Unlock, why::Point::Restore);
  if (!lockOwes()) return;
  // The unlock's own test, for the retry: while the internet is reached through Wi-Fi the
  // cellular side stays down, and the loss of that connection gives it back.
  if (restoreWaitsForWiFiLoss()) return;
  if (kelver()->canChangeState() && !(tetheringCounts && tetheringOn())) {
    payLockDebts();
    return;
  }
  // Refused: retry on the main run loop (a worker's own loop never runs again). The unlock's
  // worker hands the arming to the main thread, so that a lock arriving meanwhile, which
  // drops the retry, is never overtaken by it.
  why::held(why::Point::Restore, "revertKelver", kRetryDelay);
  if (RunLoop::isMainThread()) {
    armRestoreRetry(controller);
  } else {
    dispatchMainAsync([controller] { armRestoreRetry(controller); });
  }
}

}  // namespace

namespace pre7 {

void lock(id self, SEL cmd) {
  KLV_ASSERT_MAIN_THREAD();
  dropRestoreRetry(self);
  armLowering(self);
  callPrevious(slots().lock, self, cmd);
}

void unlockSucceeded(id self, SEL cmd) {
  KLV_ASSERT_MAIN_THREAD();
  if (is(flags().lockEnabledKLV) && !is(flags().viaWiFi)) startRestore(self);
  callPrevious(slots().unlockSucceeded, self, cmd);
}

void kelvIt(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  trace("Kelvane: SBAwayController kelvIt");
  why::For why(why::Occasion::Lock, why::Point::Lowering, flags().lockDelay.load());
  Flags& f = flags();
  if (!lockHandlingOn()) return;
  if (!awayLocked()) return;
  if (chargingExempt()) return;
  if (!kelver()->canChangeState()) {
    trace("Kelvane: SBAwayController Cant Change State");
    why::held(why::Point::Lowering, "kelvIt", kRetryDelay);
    scheduleAfter(self, selKelvIt(), kRetryDelay);
    return;
  }
  if (!is(f.keepEDGE)) {
    lockLoweredData(kelver()->switchOffData());
    if (is(f.onlyData)) return;
  }
  lockLoweredRate(kelver()->switchOff3G());
}

}  // namespace pre7

namespace ios7 {

void setLockState(id self, SEL cmd, int state) {
  KLV_ASSERT_MAIN_THREAD();
  Flags& f = flags();
  if (state == 0) {
    dropRestoreRetry(self);
    if (!f.lastLockDate) {
      f.lastLockDate = NSDate::now();
      armLowering(self);
    } else {
      // Repeated reports of one lock arm the lowering once: only a report more than the
      // window after the previous one arms it again.
      if (f.lastLockDate->timeIntervalSinceNow() < -kLockRepeatWindow) armLowering(self);
      f.lastLockDate = NSDate::now();
    }
    set(f.deviceIsLocked, true);
  } else if (state == 1) {
    // An unlock always counts as unlocked, and ends the lock's repeat window, so the next
    // lock report arms the lowering again.
    set(f.deviceIsLocked, false);
    f.lastLockDate = nullptr;
    if (is(f.lockEnabledKLV) && !is(f.viaWiFi)) startRestore(self);
  }
  callPrevious<void, int>(slots().setLockState, self, cmd, state);
}

void kelvIt(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  trace("Kelvane: SBDeviceLock kelvIt");
  why::For why(why::Occasion::Lock, why::Point::Lowering, flags().lockDelay.load());
  Flags& f = flags();
  if (!lockHandlingOn() || f.deviceIsLocked.load() != YES) return;
  if (chargingExempt()) return;
  if (kelver()->canChangeState() && !tetheringOn()) {
    if (is(f.keepEDGE)) {
      lockLoweredRate(kelver()->switchOff3G());
      return;
    }
    if (!is(f.onlyData)) lockLoweredRate(kelver()->switchOff3G());
    lockLoweredData(kelver()->switchOffData());
    return;
  }
  trace("Kelvane: SBAwayController Cant Change State");
  why::held(why::Point::Lowering, "kelvIt", kRetryDelay);
  scheduleAfter(self, selKelvIt(), kRetryDelay);
}

}  // namespace ios7

void revertKelver6(id self, SEL) {
  revert(self, false);
}
void revertKelver7(id self, SEL) {
  revert(self, true);
}

void resetBooleans(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  // A schedule has just set the radio itself: nothing lowered before is owed any more.
  forgetLockDebts();
  cancelRetry(self, selKelvIt(), why::Point::Lowering);
  dropRestoreRetry(self);
}

}  // namespace klv
