// Whether a lowered modem still has a network, and what the saver learns of an operator's
// networks. No D-Bus here: the modem service feeds it what ModemManager tells and the time.
//
// After each lowering the modem has a registration window (30 s by default) to register,
// home or roaming, on a technology the lowered modes allow. When it does not, the modes step
// up to the next supported rate (2G, 3G, then the user's own modes), and the lowest rate that
// registered is kept per operator: the next lowering on that operator goes straight to it,
// until the record is a week old and the lower rate is tried again. A modem that was not
// registered before the lowering teaches nothing and is not stepped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/coretelephony/coretelephony.h"

namespace kelvaned {

// What the modem tells of its network.
struct Registration {
  bool registered = false;    // home or roaming
  uint32_t technologies = 0;  // AccessTechnologies (0 when unknown)
  std::string operatorCode;   // MCC and MNC, empty while not registered
};

// ModemManager's MMModem3gppRegistrationState as "registered": home or roaming (with or
// without a preference against circuit-switched fallback).
bool isRegistered(uint32_t registrationState);
// Registered on a technology that the allowed modes (MMModemMode bits) allow; any technology
// when the modem tells none.
bool registeredWithin(const Registration& r, uint32_t allowedModes);

// The lowest rate that registered on an operator, and since when (seconds since the epoch).
struct OperatorRecord {
  ct::Rate lowest = ct::Rate::Unknown;
  int64_t since = 0;
  bool operator==(const OperatorRecord&) const = default;
};
using OperatorRecords = std::map<std::string, OperatorRecord>;

inline constexpr int64_t kRecordLifetime = 7 * 24 * 3600;
inline constexpr size_t kMostRecords = 32;  // the oldest goes first

// The rate to set when the saver asks for `asked` on `operatorCode`: the record's when it is
// above `asked` and younger than a week, else `asked`.
ct::Rate rateFor(ct::Rate asked, const std::string& operatorCode, const OperatorRecords& records,
                 int64_t now);
// Keeps what a lowering found: `lowest` registered after `asked` was asked for. A record that
// says no more than `asked` is dropped (the lower rate works). Answers whether the records
// changed.
bool learn(OperatorRecords& records, const std::string& operatorCode, ct::Rate asked,
           ct::Rate lowest, int64_t now);

// The next rate above `rate` among `rates` (slowest first); nothing above the fastest.
std::optional<ct::Rate> stepAbove(ct::Rate rate, const std::vector<ct::Rate>& rates);

// One lowering's window, on a monotonic clock in seconds.
class RegistrationWindow {
 public:
  enum class Verdict { Waiting, Registered, NoNetwork };

  // A lowering to `rate` (allowing `allowedModes`) was made, asked as `asked`; `before` is what
  // the modem told just before it. Nothing is watched when it was not registered then.
  void open(ct::Rate asked, ct::Rate rate, uint32_t allowedModes, const Registration& before,
            double now, double timeout);
  void close() { open_ = false; }
  bool isOpen() const { return open_; }
  // The window follows one that found no network: any registration in it is a new one.
  void followsNoNetwork() { seenUnregistered_ = true; }
  std::optional<double> deadline() const;

  // What the modem tells now. Registered and NoNetwork close the window. A registration that
  // names no technology counts once the modem was seen unregistered in the window (it is a new
  // one), else only if it still holds at the deadline.
  Verdict check(const Registration& r, double now);

  ct::Rate asked() const { return asked_; }
  ct::Rate rate() const { return rate_; }
  const std::string& operatorCode() const { return operator_; }

 private:
  bool open_ = false;
  ct::Rate asked_ = ct::Rate::Unknown;
  ct::Rate rate_ = ct::Rate::Unknown;
  uint32_t allowed_ = 0;
  std::string operator_;
  double deadline_ = 0;
  bool seenUnregistered_ = false;
};

}  // namespace kelvaned
