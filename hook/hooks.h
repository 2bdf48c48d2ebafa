// Helpers the hook bodies share, and the bodies of both hook groups.
//
// Names fixed by the host: the bodies are named after the methods they replace or add
// (_powerStateDidChange, _setLockState:, kelvIt, revertKelver, resetBooleans, turnOnDateLate),
// and those selectors are sent by name, so they keep the names the host knows.
#pragma once

#include <string>

#include "hook/ask.h"
#include "hook/flags.h"
#include "hook/kelver.h"
#include "hook/owed.h"
#include "hook/reasons.h"
#include "hook/startup.h"
#include "hook/tethering.h"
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
// cancel X where X is the retry of a held decision at `point`: the retry is forgotten too, so
// that a new decision at its due time is not taken for it.
inline void cancelRetry(id target, SEL sel, why::Point point) {
  cancelPending(target, sel);
  why::forget(point);
}
// Whether a delayed perform of X on that target is pending on the main run loop.
inline bool isPending(id target, SEL sel) {
  const char* name = sel_getName(sel);
  for (const PendingItem& p : RunLoop::main()->pending()) {
    if (p.target == target && p.selector == name) return true;
  }
  return false;
}

inline void trace(const char* text) {
  sys::trace(text);
}

inline Kelver* kelver() {
  return Kelver::sharedInstance();
}

inline bool onAC() {
  return askBool(sharedObject("SBUIController", "sharedInstance"), "isOnAC");
}
inline bool awayLocked() {
  return askBool(sharedObject("SBAwayController", "sharedAwayController"), "isLocked");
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

// The internet is reached through Wi-Fi: the SpringBoard-level evaluation takes its Wi-Fi
// branch. Main thread.
bool reachingThroughWiFi();
// The restore branch of the SpringBoard-level evaluation, now, for the occasion the calling
// thread is in: what the Wi-Fi record holds comes back (asking the guard, retrying the
// evaluation every 20 seconds), or passes to the unlock while locked. Main thread.
void restoreWiFiRecordNow();

}  // namespace klv
