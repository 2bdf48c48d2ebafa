// The connectivity reaction: while the internet is reached through Wi-Fi, cellular data goes
// off and the rate down; when that Wi-Fi connection is lost, they come back (lock-aware).
#include "hook/hooks.h"
#include "platform/network/reachability.h"

namespace klv {
namespace {

constexpr double kRetryDelay = 20.0;

// The SpringBoard object whose init armed the monitor, and its hook group: the target of the
// evaluation's retries when the forced raise runs its restore branch. Main thread only.
id gSpringBoard = nullptr;
HookGroup gGroup = HookGroup::iOS7;

// The handlers' common test: Wi-Fi is powered and joined, or the last reach was through it.
void evaluateIfOnWiFi(id springBoard) {
  id manager = sharedObject("SBWiFiManager", "sharedInstance");
  if (askBool(manager, "wiFiEnabled") && (askBool(manager, "isAssociated") || wiFiRecordOpen())) {
    objc::send<void>(springBoard, selKelvIt());
  }
}

void armMonitor(id springBoard) {
  Ref<reach::Monitor> monitor = reach::Monitor::forHostName(kProbeHost);
  if (!monitor) return;
  // The handlers run on the monitor's thread and only post their work to the main queue;
  // the SpringBoard object lives as long as the process, so they refer to it unowned.
  monitor->setReachableHandler([springBoard](reach::Monitor* m) {
    Ref<reach::Monitor> keep(m);
    dispatchMainAsync([springBoard, keep] {
      trace("Kelvane: Connection Reached");
      set(flags().intReachable, true);
      const bool wifi = keep->isReachableViaWiFi();
      set(flags().viaWiFi, wifi);
      // Only a reach through Wi-Fi is recorded: a reach through cellular right after Wi-Fi
      // (cellular data was on) is still the loss of that Wi-Fi connection, and its
      // evaluation must restore what Wi-Fi took away. The restore clears the record.
      if (wifi) wiFiReached();
      evaluateIfOnWiFi(springBoard);
    });
  });
  monitor->setUnreachableHandler([springBoard](reach::Monitor* m) {
    Ref<reach::Monitor> keep(m);
    dispatchMainAsync([springBoard, keep] {
      trace("Kelvane: Connection Lost");
      set(flags().intReachable, false);
      set(flags().viaWiFi, false);
      evaluateIfOnWiFi(springBoard);
    });
  });
  monitor->startNotifier();  // a started monitor keeps itself alive
}

id springBoardInit(IMP previous, id self, SEL cmd, HookGroup group) {
  KLV_ASSERT_MAIN_THREAD();
  id result = callPrevious<id>(previous, self, cmd);
  gSpringBoard = self;
  gGroup = group;
  armMonitor(self);
  return result;
}

// The restore branch: what the Wi-Fi record holds comes back, or passes to the unlock while
// locked; a refusal retries the whole evaluation 20 seconds later.
void restore(id springBoard, bool ios7) {
  Flags& f = flags();
  if (!kelver()->canChangeState() || (ios7 && tetheringOn())) {
    trace("Kelvane: SpringBoard Cant Change");
    why::held(why::Point::Evaluation, "kelvIt", kRetryDelay);
    scheduleAfter(springBoard, selKelvIt(), kRetryDelay);
    return;
  }
  if (!wiFiRecordOpen()) return;
  const bool locked = ios7 ? is(f.deviceIsLocked) : awayLocked();
  if (is(f.lockEnabledKLV) && locked && !(is(f.ignoreCharging) && onAC())) {
    if (is(f.keepEDGE)) {
      dataOnRateToUnlock(RateToUnlock::Always);
    } else {
      // Nothing is switched while locked; the unlock brings back what Wi-Fi took away.
      bothToUnlock();
    }
  } else {
    fullRaise(ios7 ? RaiseOrder::DataFirst : RaiseOrder::RateFirst);
  }
  wiFiRecordSettled();
}

// The SpringBoard-level evaluation of both groups.
void evaluate(id self, HookGroup group) {
  KLV_ASSERT_MAIN_THREAD();
  trace("Kelvane: SpringBoard KelvIt");
  // A retry still pending is replaced by this evaluation, which is not that retry; the retry
  // itself runs no longer pending.
  if (isPending(self, selKelvIt())) why::forget(why::Point::Evaluation);
  cancelPending(self, selKelvIt());
  Flags& f = flags();
  if (!is(f.isFirstLoad2)) {
    set(f.isFirstLoad2, true);
    return;
  }
  if (!is(f.KLVEnabled)) return;
  const bool ios7 = group == HookGroup::iOS7;

  if (reachingThroughWiFi()) {
    why::For why(why::Occasion::WiFiReached, why::Point::Evaluation);
    if (!kelver()->canChangeState() || (ios7 && tetheringOn())) {
      why::held(why::Point::Evaluation, "kelvIt", kRetryDelay);
      scheduleAfter(self, selKelvIt(), kRetryDelay);
      return;
    }
    if (ios7) {
      switchDataOffInBackground();
    } else {
      kelver()->switchOffData();
    }
    if (is(f.onlyData)) return;
    wiFiBranchLowered(kelver()->switchOff3G());
    return;
  }

  why::For why(why::Occasion::WiFiLost, why::Point::Evaluation);
  restore(self, ios7);
}

}  // namespace

namespace pre7 {
id springBoardInit(id self, SEL cmd) {
  return klv::springBoardInit(slots().init6, self, cmd, HookGroup::preiOS7);
}
void lockAfterCall(id self, SEL cmd) {
  KLV_ASSERT_MAIN_THREAD();
  cancelRetry(self, selKelvIt(), why::Point::Evaluation);
  callPrevious(slots().lockAfterCall6, self, cmd);
}
void springBoardKelvIt(id self, SEL) {
  evaluate(self, HookGroup::preiOS7);
}
}  // namespace pre7

namespace ios7 {
id springBoardInit(id self, SEL cmd) {
  return klv::springBoardInit(slots().init7, self, cmd, HookGroup::iOS7);
}
void lockAfterCall(id self, SEL cmd) {
  KLV_ASSERT_MAIN_THREAD();
  cancelRetry(self, selKelvIt(), why::Point::Evaluation);
  callPrevious(slots().lockAfterCall7, self, cmd);
}
void springBoardKelvIt(id self, SEL) {
  evaluate(self, HookGroup::iOS7);
}
}  // namespace ios7

void restoreWiFiRecordNow() {
  if (gSpringBoard) restore(gSpringBoard, gGroup == HookGroup::iOS7);
}

}  // namespace klv
