// SpringBoard's classes as the hook library finds them in the runtime, answering from the
// host's device (host/device.h), and the messages SpringBoard sends when the phone changes.
#pragma once

#include <string>

#include "platform/runtime/runtime.h"

namespace host {

// The system version read as SpringBoard's code reads it (the string's floatValue).
float versionNumber(const std::string& systemVersion);

// Registers the classes of the running system version: the away controller below 7.0, the
// device lock controller from 7.0 on, the app switcher below 8.0, and the rest always.
// Sets UIDevice's system version too. Call once, before the hook library is loaded.
void registerClasses(const std::string& systemVersion);
// Makes MyWi's settings class known (idempotent). Its shared instance answers nothing while
// the app is removed, as if the class were gone.
void registerMyWiSettings();

// [[SpringBoard alloc] init]: SpringBoard's application object, kept for the process.
id createApplication();
id application();

// The lock controller of the running version receives the lock or unlock.
void sendLock();
void sendUnlock();
// From 7.0 on: _setLockState: with `state`. False below 7.0 (nothing is sent).
bool sendLockState(int state);
// The Wi-Fi manager's _powerStateDidChange, on the main thread: SpringBoard reports power
// changes there, and the hook library's reaction asserts it.
void sendPowerStateDidChange();
// SpringBoard's lockAfterCall.
void sendLockAfterCall();

bool hasDeviceLockController();  // system 7.0 or later

}  // namespace host
