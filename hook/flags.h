// The runtime flags record: the hook library's process-wide state, one record with one
// instance that lives as long as the host process. It starts zeroed (every boolean NO, the
// integer 0, every reference empty) and is saved nowhere.
//
// The record is made of three named parts, each with the thread rule of its fields:
//
//   SettingsSnapshot  what the settings loader read from the domain (hook/loader.cpp)
//   Owed              what the saver owes the user, with its rules (hook/owed.h)
//   EventState        what the hooks saw: the lock state and the connection
//
// plus the tethering objects start-up makes (hook/tethering.h). The record has no accessor
// operations beyond the parts: the loader and the hooks read and write its fields directly,
// by their own names (`flags().KLVEnabled`). The names are the record's settled ones and
// stay as they are, odd ones included (isFirstLoad2, keepEDGE).
//
// Threads. Every hook body runs on the main thread (and asserts it) except the unlock
// restore, which runs on a worker; the Wi-Fi branch's data switch-off on its worker touches
// no field here. The booleans are atomic one-byte values holding only 0 or 1
// (hook/atomic_boolean.h), read and written whole without a lock. A field the restore's
// worker reads says which thread writes it; the others are the main thread's. The references
// are not atomic: each says which thread may touch it. Tests start each case from a known
// state with the parts' reset().
#pragma once

#include <atomic>
#include <cstdint>

#include "hook/atomic_boolean.h"
#include "hook/owed.h"
#include "platform/corefoundation/notify.h"
#include "platform/foundation/values.h"

namespace klv {

// The settings-derived part. Written by the loader only, on the main thread, and read there
// only: the unlock restore's worker reads none of them.
struct SettingsSnapshot {
  Flag KLVEnabled{NO};
  Flag onlyData{NO};
  Flag lockEnabledKLV{NO};
  Flag keepEDGE{NO};
  Flag ignoreCharging{NO};

  std::atomic<int32_t> lockDelay{0};  // main thread only (a lock arms the lowering with it)
  // The whole domain as the last load read it; main thread only. The loader drops its
  // reference on the next load; the schedule engine keeps a reference of its own until it
  // replaces it (Kelver::scheduleDict), so a reader never depends on this one.
  Ref<NSMutableDictionary> settingsDict;

  // Back to the zeroed start: every flag NO, lockDelay 0, no dictionary. Main thread, with
  // no reaction running (for tests).
  void reset();
};

// The event part: what the hooks saw. Written on the main thread only.
struct EventState {
  Flag isFirstLoad2{NO};  // main thread only (the SpringBoard-level evaluation)
  // Written on the main thread (the connectivity handlers' main-queue work); also read by
  // the unlock restore on its worker.
  Flag viaWiFi{NO};
  Flag intReachable{NO};    // main thread only (the connectivity evaluation, re-plans)
  Flag deviceIsLocked{NO};  // main thread only (the newer group's lock-state hook writes it)

  Ref<NSDate> lastLockDate;  // main thread only (the newer group's lock-state hook)

  // The locks and schedule resets so far, and their count when the last unlock started its
  // restore: the restore's worker hands its retry to the main thread, which arms it only
  // while no lock has come since that unlock. Main thread only.
  uint64_t locks = 0;
  uint64_t locksAtUnlock = 0;

  // Back to the zeroed start. Main thread, with no reaction running (for tests).
  void reset();
};

// The one record. What the saver owes (connectionLockOff, dataLockOff,
// wasWiFiLastConnection, wiFiRateOff and the schedules' holds) is its Owed part; only the
// rules of hook/owed.cpp write it.
struct Flags : SettingsSnapshot, Owed, EventState {
  // Made at start-up on the main thread before any reaction can run, then never changed, so
  // any thread may read them: the unlock restore asks the controller on its worker. Owned,
  // never released.
  id tetheringController = nullptr;
  id tetheringSpecifier = nullptr;
  Class wirelessModemClass = nullptr;  // looked up once at start-up; start-up only reads it
};

// The previous implementations of the hooked methods, one slot per row of both groups.
// Filled by installHooks at start-up, before the hooks can run; read on any thread after.
struct Slots {
  // preiOS7 group
  IMP powerStateDidChange6 = nullptr;  // SBWiFiManager _powerStateDidChange
  IMP lock = nullptr;                  // SBAwayController lock
  IMP unlockSucceeded = nullptr;  // SBAwayController _sendToDeviceLockOwnerDeviceUnlockSucceeded
  IMP init6 = nullptr;            // SpringBoard init
  IMP lockAfterCall6 = nullptr;   // SpringBoard lockAfterCall
  // iOS7 group
  IMP powerStateDidChange7 = nullptr;  // SBWiFiManager _powerStateDidChange
  IMP setLockState = nullptr;          // SBDeviceLockController _setLockState:
  IMP init7 = nullptr;                 // SpringBoard init
  IMP lockAfterCall7 = nullptr;        // SpringBoard lockAfterCall
};

// The process-wide record and its parts (the same instance).
Flags& flags();
SettingsSnapshot& settings();
EventState& events();
// owed() is in hook/owed.h.
Slots& slots();

// The internet is reached through Wi-Fi: the SpringBoard-level evaluation takes its Wi-Fi
// branch. Main thread.
inline bool reachingThroughWiFi() {
  return is(events().viaWiFi) && events().intReachable.load() == YES;
}

// The settings loader: refreshes the SettingsSnapshot from the domain, passes the rates to
// the radio switcher and the whole dictionary to the schedule engine. It has the shape of a
// notification callback; every argument is ignored. Main thread.
void loadKelvaneSettings(CFNotificationCenterRef center, void* observer, NSString* name,
                         const void* object, NSDictionary* userInfo);

}  // namespace klv
