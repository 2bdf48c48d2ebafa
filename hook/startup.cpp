// Start-up: the hook table of both groups, the first settings load, the change observer and
// the tethering query objects.
#include "hook/startup.h"

#include "common/keys.h"
#include "hook/bodies.h"
#include "hook/flags.h"
#include "hook/helpers.h"
#include "hook/reasons.h"
#include "hook/tethering.h"
#include "platform/corefoundation/notify.h"
#include "platform/foundation/mainthread.h"

namespace klv {
namespace {

void hook(Class cls, const char* selector, IMP replacement, IMP* slot) {
  MSHookMessageEx(cls, sel_registerName(selector), replacement, slot);
}

void add(Class cls, const char* selector, IMP body) {
  class_addMethod(cls, sel_registerName(selector), body, "v@:");
}

template <class F>
IMP imp(F f) {
  return reinterpret_cast<IMP>(f);
}

}  // namespace

void installHooks(HookGroup group) {
  Slots& s = slots();
  Class wifi = objc_getClass("SBWiFiManager");
  if (group == HookGroup::preiOS7) {
    hook(wifi, "_powerStateDidChange", imp(pre7::powerStateDidChange), &s.powerStateDidChange6);
    add(wifi, "turnOnDateLate", imp(turnOnDateLate));
    Class away = objc_getClass("SBAwayController");
    hook(away, "lock", imp(pre7::lock), &s.lock);
    hook(away, "_sendToDeviceLockOwnerDeviceUnlockSucceeded", imp(pre7::unlockSucceeded),
         &s.unlockSucceeded);
    add(away, "kelvIt", imp(pre7::kelvIt));
    add(away, "revertKelver", imp(revertKelver6));
    add(away, "resetBooleans", imp(resetBooleans));
    Class springBoard = objc_getClass("SpringBoard");
    hook(springBoard, "init", imp(pre7::springBoardInit), &s.init6);
    hook(springBoard, "lockAfterCall", imp(pre7::lockAfterCall), &s.lockAfterCall6);
    add(springBoard, "kelvIt", imp(pre7::springBoardKelvIt));
    return;
  }
  hook(wifi, "_powerStateDidChange", imp(ios7::powerStateDidChange), &s.powerStateDidChange7);
  add(wifi, "turnOnDateLate", imp(turnOnDateLate));
  Class lock = objc_getClass("SBDeviceLockController");
  hook(lock, "_setLockState:", imp(ios7::setLockState), &s.setLockState);
  add(lock, "kelvIt", imp(ios7::kelvIt));
  add(lock, "revertKelver", imp(revertKelver7));
  add(lock, "resetBooleans", imp(resetBooleans));
  Class springBoard = objc_getClass("SpringBoard");
  hook(springBoard, "init", imp(ios7::springBoardInit), &s.init7);
  hook(springBoard, "lockAfterCall", imp(ios7::lockAfterCall), &s.lockAfterCall7);
  add(springBoard, "kelvIt", imp(ios7::springBoardKelvIt));
}

void startUp() {
  KLV_ASSERT_MAIN_THREAD();
  dlopenDevice(
      "/System/Library/PreferenceBundles/WirelessModemSettings.bundle/WirelessModemSettings", 1);
  objc::AutoreleasePool pool;
  trace("Kelvane Launched");
  const float version = systemVersion();
  installHooks(version < 7.0f ? HookGroup::preiOS7 : HookGroup::iOS7);
  installHostRequests();
  why::addStatusMethod();

  loadKelvaneSettings(nullptr, nullptr, nullptr, nullptr, nullptr);
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr,
                                  loadKelvaneSettings, str(kelvane::kNotification).get(), nullptr,
                                  CFNotificationSuspensionBehaviorCoalesce);

  makeTetheringObjects();
}

}  // namespace klv
