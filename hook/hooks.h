// What the hook bodies share: the selectors they send, scheduling on the main run loop,
// calling a previous implementation, and every header a body reads. Only the hook bodies
// include it (lock.cpp, wifi.cpp, connectivity.cpp, hostrequests.cpp); the rest of the library
// includes the small headers it needs (hook/helpers.h, hook/bodies.h).
#pragma once

#include <string>

#include "hook/bodies.h"
#include "hook/flags.h"
#include "hook/helpers.h"
#include "hook/owed.h"
#include "hook/reasons.h"
#include "hook/startup.h"
#include "hook/tethering.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/runloop.h"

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

// The restore branch of the SpringBoard-level evaluation, now, for the occasion the calling
// thread is in: what the Wi-Fi record holds comes back (asking the guard, retrying the
// evaluation every 20 seconds), or passes to the unlock while locked. Main thread.
void restoreWiFiRecordNow();

}  // namespace klv
