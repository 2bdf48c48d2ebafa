// Kelver: the hook library's policy object. It switches the radio's maximum data rate and
// cellular data, answers whether switching is allowed now (the change guard), and runs the
// daily schedules with one one-shot timer for the earliest next event.
#pragma once

#include <atomic>
#include <mutex>

#include "platform/foundation/runloop.h"
#include "platform/foundation/values.h"

namespace klv {

// The class and method names are fixed: the hooks and the hosts send them by name
// ("Kelver", "sharedInstance", "_KLVswitchOff3G", ...), so they keep the names the runtime
// knows them by.
class Kelver : public objc_object {
 public:
  KLV_RUNTIME_CLASS(Kelver);

  // The process-wide instance, created with alloc and init on first use, never released.
  static Kelver* sharedInstance();

  // Rate codes: 0 automatic, 2, 3, 4; anything else leaves the field as it is.
  void setMinNetworkRate(int code);
  void setMaxNetworkRate(int code);
  // A field that was never set counts as automatic.
  NSString* minNetworkRate() const;
  NSString* maxNetworkRate() const;

  // ---- Radio switcher ----
  BOOL is3GEnabled();
  BOOL switchOff3G();    // _KLVswitchOff3G: YES when a rate was set
  void switchOn3G();     // _KLVswitchOn3G
  BOOL switchOffData();  // _KLVswitchOffData: YES when data was on and is now off
  void switchOnData();   // _KLVswitchOnData

  // ---- Change guard ----
  BOOL canChangeState();
  BOOL isOnPhoneCall();
  BOOL isMyWiDisabled();

  // ---- Schedule engine ----
  void setChangeWithDict(NSDictionary* dict);
  void changeWithInfo(NSTimer* timer);
  // The dictionary of the last non-empty load; the caller holds its own reference, so a
  // replacement on the main thread never frees it under a reader on another thread.
  Ref<NSDictionary> scheduleDict() const;
  NSTimer* scheduleTimer() const { return scheduleTimer_.get(); }

  explicit Kelver(Class cls) : objc_object(cls) {}

 private:
  // The rate constants are immortal, so plain atomic pointers are enough to share them with
  // the worker threads that switch.
  std::atomic<NSString*> maxNetworkRate_{nullptr};
  std::atomic<NSString*> minNetworkRate_{nullptr};

  mutable std::mutex scheduleMutex_;  // guards only the scheduleDict slot
  Ref<NSDictionary> scheduleDict_;
  Ref<NSTimer> scheduleTimer_;     // main thread only
  Ref<NSDictionary> armedRecord_;  // the record whose event the timer is armed for
};

// Sends resetBooleans to the lock controller of the running system version, when that
// controller exists and answers it.
void resetLockBookkeeping();
// The system version as a number, as the device reports it.
float systemVersion();

}  // namespace klv
