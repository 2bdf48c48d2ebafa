// kelvaned's status on the user's session bus: the interface com.zorvix.Kelvane1 at
// /com/zorvix/Kelvane1 under the name com.zorvix.Kelvane1. Its properties are read-only, a
// PropertiesChanged signal follows every change, and it has no method: nothing on the bus
// changes the radio.
//
//   Rate          s  the maximum data rate in force: "2G", "3G", "4G", "" while not known
//   Data          b  whether cellular data is on
//   Since         x  when the last of the two changed (seconds since 1970; 0: not in this run)
//   Occasion      s  the occasion of that change, as the library's reason texts name it
//                    ("lock", "unlock", "wifi-reached", "schedule", ...; "" before any)
//   Reason        s  why the last decision was held ("call", "tethering", "airplane", ...) or
//                    skipped ("charging"), "" when the last decision was neither
//   Owed          s  what the saver owes and to which occasion: "rate:unlock,data:unlock", ""
//   NextSwitch    s  the next planned switch of a schedule: "on", "off", "" when none
//   NextSwitchAt  x  and when (seconds since 1970; 0 when none)
//   Modem         s  the modes in force on the modem and why ("3G: no 2G network from 26201")
//
// StatusModel gathers what the library tells (its reason texts, its setter calls, its status
// answer, its armed schedule timer) and what the modem says; StatusService offers it on the
// bus from the main run loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/reasons.h"
#include "kelvaned/context.h"
#include "platform/corefoundation/notify.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/values.h"

namespace kelvaned {

inline constexpr const char* kStatusBusName = "com.zorvix.Kelvane1";
inline constexpr const char* kStatusPath = "/com/zorvix/Kelvane1";
inline constexpr const char* kStatusInterface = "com.zorvix.Kelvane1";

struct Status {
  std::string rate{};
  bool data = true;
  int64_t since = 0;
  std::string occasion{};
  std::string reason{};
  std::string owed{};
  std::string nextSwitch{};
  int64_t nextSwitchAt = 0;
  std::string modem{};
  bool operator==(const Status&) const = default;
};

// The names of the properties whose values differ between `a` and `b`.
std::vector<std::string> changedProperties(const Status& a, const Status& b);

// Every function may be called from any thread.
class StatusModel {
 public:
  // A trace text of the library: a switch names the occasion of the setter calls that follow,
  // a held or skipped decision its reason, a status answer what is owed. Other texts are ignored.
  void onTrace(const std::string& text);
  // A setter call of the library, made at `now`.
  void onSetter(const ct::SetterCall& call, int64_t now);
  // Whether there is a modem, the modes it allows, and what they are and why (ModemStatus).
  void onModem(bool present, uint32_t allowed, const std::string& text);
  // The next planned switch: "on" or "off" at `at`, or nothing.
  void onPlan(const std::string& which, int64_t at);
  Status status() const;

 private:
  mutable std::mutex mutex_;
  Status status_;
  std::string occasion_;  // of the switch being made
  bool rateSet_ = false;  // a setter call set the rate in this run
};

// "settings: Enabled=on delayTime=5 ... programs=2": the settings in force in `domain`, for
// kelvaned's log at start and on each reload.
std::string settingsLine(const NSDictionary* domain);

// A held or skipped decision of the library as kelvaned logs it ("held lock after 10 s: call;
// tried again in 300 s", "skipped lock after 10 s: charging"), or nothing for any other text.
std::optional<std::string> heldLine(const std::string& trace);

class StatusService {
 public:
  StatusService();
  ~StatusService();
  // Connects to the session bus and takes the name; false with `why` when it cannot (no
  // session bus, another kelvaned has the name). Call on the main thread; the bus is served
  // from the main run loop from then on.
  bool start(std::string* why);
  // Offers `status`, with one PropertiesChanged for what differs from what was offered before.
  // Main thread only.
  void publish(const Status& status);
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// What kelvaned wires in: the model fed from the library's sinks, the service, and the log
// lines of the settings in force (at start and on each reload) and of held decisions.
class StatusFeed {
 public:
  explicit StatusFeed(std::function<void(const std::string&)> log);
  ~StatusFeed();
  // From any thread: a trace text, a setter call, the modem's status (as StatusModel takes it).
  void onTrace(const std::string& text);
  void onSetter(const ct::SetterCall& call);
  void onModem(bool present, uint32_t allowed, const std::string& text);
  // On the main thread, once the library is loaded: offers the status, observes settings
  // changes and logs the settings in force.
  void start();
  void stop();

 private:
  void changed();
  void refresh();
  static void settingsChanged(CFNotificationCenterRef, void* self, NSString*, const void*,
                              NSDictionary*);

  std::function<void(const std::string&)> log_;
  StatusModel model_;
  StatusService service_;
  std::atomic<bool> queued_{false};
  std::atomic<bool> started_{false};
};

}  // namespace kelvaned
