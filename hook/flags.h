// The hook library's process-wide state: the settings-derived flags, the event state the
// hooks write, the tethering objects and the implementations the hooks replaced.
//
// The booleans are atomic one-byte values holding only 0 or 1: they are shared by the main
// thread, the unlock restore's worker and the Wi-Fi power reaction without locks. The
// references are touched on the main thread only.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/corefoundation/notify.h"
#include "platform/foundation/values.h"

namespace klv {

using Flag = std::atomic<BOOL>;
static_assert(sizeof(Flag) == 1 && Flag::is_always_lock_free);

struct Flags {
  Flag KLVEnabled{NO};
  Flag onlyData{NO};
  Flag lockEnabledKLV{NO};
  Flag keepEDGE{NO};
  Flag ignoreCharging{NO};
  Flag isFirstLoad2{NO};
  Flag viaWiFi{NO};
  Flag intReachable{NO};
  Flag wasWiFiLastConnection{NO};
  Flag deviceIsLocked{NO};
  Flag connectionLockOff{NO};
  Flag dataLockOff{NO};
  // The Wi-Fi branch of the connectivity evaluation lowered the rate and nothing has raised
  // it since: a raise owes it even when onlyData was switched on in between.
  Flag wiFiRateOff{NO};

  std::atomic<int32_t> lockDelay{0};
  Ref<NSMutableDictionary> settingsDict;

  id tetheringController = nullptr;  // owned, never released
  id tetheringSpecifier = nullptr;   // owned, never released
  Class wirelessModemClass = nullptr;

  Ref<NSDate> lastLockDate;
};

// The previous implementations of the hooked methods, one slot per row of both groups.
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

Flags& flags();
Slots& slots();

inline bool is(const Flag& f) {
  return f.load() == YES;
}
inline void set(Flag& f, bool v) {
  f.store(v ? YES : NO);
}

// The settings loader: the shape of a notification callback; every argument is ignored.
void loadKelvaneSettings(CFNotificationCenterRef center, void* observer, NSString* name,
                         const void* object, NSDictionary* userInfo);

// The root controller start-up made for the tethering controller (never released).
extern id tetheringRoot;

// The tethering query: YES while the phone shares its connection.
bool tetheringOn();

// The probe host the connectivity monitor watches.
inline constexpr const char* kProbeHost = "www.example.com";

enum class HookGroup { preiOS7, iOS7 };

// Installs the rows of the hook table of one group, in order.
void installHooks(HookGroup group);
// Adds the methods a host sends by name to its SpringBoard class (kelvaneGiveBack).
void installHostRequests();
// The whole start-up routine the library runs when it is loaded.
void startUp();

}  // namespace klv
