#include "kelvaned/registration.h"

#include <algorithm>

#include "kelvaned/mapping.h"

namespace kelvaned {
namespace {

// MMModemAccessTechnology bits of each MMModemMode bit.
constexpr uint32_t kTech2G = 0x2 | 0x4 | 0x8 | 0x10;             // GSM, compact, GPRS, EDGE
constexpr uint32_t kTech3G = 0x20 | 0x40 | 0x80 | 0x100 | 0x200  // UMTS to HSPA+
                             | 0x400 | 0x800 | 0x1000 | 0x2000;  // 1xRTT, EV-DO
constexpr uint32_t kTech4G = 0x4000 | 0x10000 | 0x20000;         // LTE, LTE Cat-M, NB-IoT
constexpr uint32_t kTech5G = 0x8000;
constexpr uint32_t kMode5G = 16;

}  // namespace

bool isRegistered(uint32_t s) {
  // 1 home, 5 roaming, 9 home and 10 roaming without a circuit-switched fallback preference.
  return s == 1 || s == 5 || s == 9 || s == 10;
}

bool registeredWithin(const Registration& r, uint32_t allowed) {
  if (!r.registered) return false;
  if (r.technologies == 0) return true;
  uint32_t techs = 0;
  if (allowed & kMode2G) techs |= kTech2G;
  if (allowed & kMode3G) techs |= kTech3G;
  if (allowed & kMode4G) techs |= kTech4G;
  if (allowed & kMode5G) techs |= kTech5G;
  return (r.technologies & techs) != 0;
}

ct::Rate rateFor(ct::Rate asked, const std::string& op, const OperatorRecords& records,
                 int64_t now) {
  auto it = records.find(op);
  if (op.empty() || it == records.end()) return asked;
  const OperatorRecord& r = it->second;
  const bool fresh = now >= r.since && now - r.since < kRecordLifetime;
  return fresh && r.lowest > asked ? r.lowest : asked;
}

bool learn(OperatorRecords& records, const std::string& op, ct::Rate asked, ct::Rate lowest,
           int64_t now) {
  if (op.empty()) return false;
  if (lowest <= asked) return records.erase(op) > 0;
  const OperatorRecord record{lowest, now};
  auto it = records.find(op);
  if (it != records.end() && it->second == record) return false;
  records[op] = record;
  while (records.size() > kMostRecords) {
    records.erase(std::min_element(records.begin(), records.end(), [](auto& a, auto& b) {
      return a.second.since < b.second.since;
    }));
  }
  return true;
}

std::optional<ct::Rate> stepAbove(ct::Rate rate, const std::vector<ct::Rate>& rates) {
  for (ct::Rate r : rates) {
    if (r > rate) return r;
  }
  return std::nullopt;
}

void RegistrationWindow::open(ct::Rate asked, ct::Rate rate, uint32_t allowed,
                              const Registration& before, double now, double timeout) {
  open_ = before.registered;
  asked_ = asked;
  rate_ = rate;
  allowed_ = allowed;
  operator_ = before.operatorCode;
  deadline_ = now + timeout;
  seenUnregistered_ = false;
}

std::optional<double> RegistrationWindow::deadline() const {
  if (!open_) return std::nullopt;
  return deadline_;
}

RegistrationWindow::Verdict RegistrationWindow::check(const Registration& r, double now) {
  if (!open_) return Verdict::Waiting;
  if (!r.registered) seenUnregistered_ = true;
  // A registration that names no technology may still be the one from before the change of
  // modes (ModemManager keeps telling it until the modem's next report): it counts once the
  // modem was seen without one, or when it still holds at the end of the window.
  if ((r.technologies != 0 || seenUnregistered_) && registeredWithin(r, allowed_)) {
    open_ = false;
    return Verdict::Registered;
  }
  if (now >= deadline_) {
    open_ = false;
    return registeredWithin(r, allowed_) ? Verdict::Registered : Verdict::NoNetwork;
  }
  return Verdict::Waiting;
}

}  // namespace kelvaned
