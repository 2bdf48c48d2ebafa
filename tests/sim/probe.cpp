// A spy tweak for the simulator's tests. Injected like the hook library, it replaces the
// methods SpringBoard receives and writes one log line per message, calling on to SpringBoard's
// own implementation; it also observes the settings notification.
#include "platform/corefoundation/notify.h"
#include "platform/foundation/system.h"
#include "platform/foundation/values.h"

namespace {

// Each receives the implementation that its method had before the hook, written by
// MSHookMessageEx. An IMP does not carry its signature, so each probe casts it back to the
// method's exact parameters before the call.
IMP prevInit, prevPower, prevLock, prevUnlock, prevLockState, prevLockAfterCall;

bool wifiEnabled(id manager) {
  return objc::send<BOOL>(manager, "wiFiEnabled");
}

// Hands back what the earlier init returns, because an init method may return another object than
// self.
id probeInit(id self, SEL sel) {
  NSLog("probe: SpringBoard init");
  return reinterpret_cast<id (*)(id, SEL)>(prevInit)(self, sel);
}

void probePower(id self, SEL sel) {
  // Logs before calling on, so this line comes ahead of whatever SpringBoard does in response.
  NSLog("probe: _powerStateDidChange wifi=%s", wifiEnabled(self) ? "on" : "off");
  reinterpret_cast<void (*)(id, SEL)>(prevPower)(self, sel);
}

void probeLock(id self, SEL sel) {
  NSLog("probe: lock");
  reinterpret_cast<void (*)(id, SEL)>(prevLock)(self, sel);
}

void probeUnlock(id self, SEL sel) {
  NSLog("probe: _sendToDeviceLockOwnerDeviceUnlockSucceeded");
  reinterpret_cast<void (*)(id, SEL)>(prevUnlock)(self, sel);
}

void probeLockState(id self, SEL sel, int state) {
  NSLog("probe: _setLockState: %d", state);
  // The state is an int argument and must be part of the cast, or the earlier implementation would
  // not receive it properly.
  reinterpret_cast<void (*)(id, SEL, int)>(prevLockState)(self, sel, state);
}

void probeLockAfterCall(id self, SEL sel) {
  NSLog("probe: lockAfterCall");
  reinterpret_cast<void (*)(id, SEL)>(prevLockAfterCall)(self, sel);
}

void updated(CFNotificationCenterRef, void*, NSString* name, const void*, NSDictionary*) {
  // The name is a pointer that may be null, so it is tested before its text is read.
  NSLog("probe: notified %s", name ? name->str().c_str() : "?");
}

void hook(const char* cls, const char* sel, IMP imp, IMP* prev) {
  MSHookMessageEx(objc_getClass(cls), sel_registerName(sel), imp, prev);
}

// Runs when the library is loaded. The first line is logged before anything else is touched; the
// lookup after dlopenDevice then tells whether the class is known once the settings bundle has
// been loaded.
__attribute__((constructor)) void probeLoaded() {
  NSLog("probe: loaded, SBWiFiManager %s", objc_getClass("SBWiFiManager") ? "known" : "unknown");
  dlopenDevice(
      "/System/Library/PreferenceBundles/WirelessModemSettings.bundle/WirelessModemSettings", 1);
  NSLog("probe: WirelessModemController %s",
        objc_getClass("WirelessModemController") ? "known" : "unknown");
  // Each hook names its own slot for the earlier implementation; sharing one would send a message
  // on to the wrong method.
  hook("SpringBoard", "init", reinterpret_cast<IMP>(probeInit), &prevInit);
  hook("SBWiFiManager", "_powerStateDidChange", reinterpret_cast<IMP>(probePower), &prevPower);
  hook("SBAwayController", "lock", reinterpret_cast<IMP>(probeLock), &prevLock);
  hook("SBAwayController", "_sendToDeviceLockOwnerDeviceUnlockSucceeded",
       reinterpret_cast<IMP>(probeUnlock), &prevUnlock);
  hook("SBDeviceLockController", "_setLockState:", reinterpret_cast<IMP>(probeLockState),
       &prevLockState);
  hook("SpringBoard", "lockAfterCall", reinterpret_cast<IMP>(probeLockAfterCall),
       &prevLockAfterCall);
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr, updated,
                                  str("com.zorvix.kelvane.updated").get(), nullptr,
                                  CFNotificationSuspensionBehaviorCoalesce);
}

}  // namespace
