// What a host asks of the library by name, sent to its SpringBoard object.
//
// kelvaneGiveBack: the host is about to stop. Everything the saver owes the user comes back
// now, whatever the settings and the guard say: the full raise of the radio switcher (the
// user's rate, then data on), and no lowering or restore is left pending or owed, so that
// nothing of the saver's outlives the host.
#include "hook/hooks.h"

namespace klv {
namespace {

void giveBack(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  // The full raise and every debt (hook/owed.h), then what is still pending.
  giveBackEverything();
  // The lock controller's pending lowering and restore retry.
  resetLockBookkeeping();
  // The SpringBoard-level evaluation's retry and the forced raise after Wi-Fi went off.
  cancelRetry(self, selKelvIt(), why::Point::Evaluation);
  if (id manager = sharedObject("SBWiFiManager", "sharedInstance")) {
    cancelRetry(manager, selTurnOnDateLate(), why::Point::PowerOff);
  }
}

}  // namespace

void installHostRequests() {
  class_addMethod(objc_getClass("SpringBoard"), sel_registerName("kelvaneGiveBack"),
                  reinterpret_cast<IMP>(giveBack), "v@:");
}

}  // namespace klv
