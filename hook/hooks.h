// Helpers the hook bodies share.
#pragma once

#include <string>

#include "hook/flags.h"
#include "hook/kelver.h"
#include "hook/reasons.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"

namespace klv {

inline SEL selKelvIt() {
  return sel_registerName("kelvIt");
}
inline SEL selRevertKelver() {
  return sel_registerName("revertKelver");
}
inline SEL selTurnOnDateLate() {
  return sel_registerName("turnOnDateLate");
}

// schedule X after d: a delayed perform on the main run loop. Named, not the current thread's
// loop: a worker's loop ends with its work, so a perform armed there would never run.
inline void scheduleAfter(id target, SEL sel, double delay) {
  RunLoop::main()->performAfter(target, sel, nullptr, delay);
}
// cancel X: every pending delayed perform of X on that target, on the main run loop.
inline void cancelPending(id target, SEL sel) {
  RunLoop::main()->cancelPerform(target, sel, nullptr);
}

inline void trace(const char* text) {
  sys::trace(text);
}

inline Kelver* kelver() {
  return Kelver::sharedInstance();
}

// Sends a BOOL query, NO when the receiver is missing or lacks the method.
inline bool askBool(id receiver, const char* selector) {
  SEL s = sel_registerName(selector);
  return objc::respondsTo(receiver, s) && objc::send<BOOL>(receiver, s) == YES;
}
// The shared object of a host class, nullptr when the class or its accessor is missing.
inline id sharedObject(const char* className, const char* selector) {
  Class cls = objc_getClass(className);
  SEL s = sel_registerName(selector);
  return cls && objc::respondsTo(static_cast<id>(cls), s) ? objc::send<id>(static_cast<id>(cls), s)
                                                          : nullptr;
}
inline bool onAC() {
  return askBool(sharedObject("SBUIController", "sharedInstance"), "isOnAC");
}
inline bool awayLocked() {
  return askBool(sharedObject("SBAwayController", "sharedAwayController"), "isLocked");
}

// The rate half of a full raise. The settings manage the rate unless onlyData is on, but a
// lowering still owed to the user (by the lock or by the Wi-Fi branch) is raised whatever
// onlyData says now: switching it on after the lowering must not strand the phone at the
// lowered rate. Raising settles both debts.
inline void raiseRateIfManagedOrOwed() {
  Flags& f = flags();
  if (is(f.onlyData) && !is(f.connectionLockOff) && !is(f.wiFiRateOff)) return;
  kelver()->switchOn3G();
  set(f.connectionLockOff, false);
  set(f.wiFiRateOff, false);
}
// The bookkeeping of a locked case that leaves the rate to the unlock.
inline void owe3GToUnlock() {
  Flags& f = flags();
  if (!is(f.onlyData) || is(f.wiFiRateOff)) set(f.connectionLockOff, true);
}

// Calls a previous implementation kept in a slot (nothing when the slot is empty).
template <class R = void, class... A>
R callPrevious(IMP imp, id self, SEL cmd, A... args) {
  if (!imp) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  }
  return reinterpret_cast<R (*)(id, SEL, A...)>(imp)(self, cmd, args...);
}

// The bodies of both hook groups.
namespace pre7 {
void powerStateDidChange(id self, SEL cmd);
void lock(id self, SEL cmd);
void unlockSucceeded(id self, SEL cmd);
void kelvIt(id self, SEL cmd);
id springBoardInit(id self, SEL cmd);
void lockAfterCall(id self, SEL cmd);
void springBoardKelvIt(id self, SEL cmd);
}  // namespace pre7
namespace ios7 {
void powerStateDidChange(id self, SEL cmd);
void setLockState(id self, SEL cmd, int state);
void kelvIt(id self, SEL cmd);
id springBoardInit(id self, SEL cmd);
void lockAfterCall(id self, SEL cmd);
void springBoardKelvIt(id self, SEL cmd);
}  // namespace ios7
void turnOnDateLate(id self, SEL cmd);
void revertKelver6(id self, SEL cmd);
void revertKelver7(id self, SEL cmd);
void resetBooleans(id self, SEL cmd);

}  // namespace klv
