// An estimate of the cellular radio's energy over a run, from a power profile: data files of
// published (or, where none were found, assumed and marked) radio power figures.
//
// The model, applied to every stretch of time in one phone state:
//   - Idle paging of the technology in force (the fastest supported rate the maximum allows)
//     while the cellular radio is on (not in airplane mode) and not connected.
//   - Background traffic on cellular: bursts at the profile's rate per hour while cellular
//     data is on and the phone does not reach the internet through Wi-Fi, each costing the
//     promotion and the tail of the technology in force. Traffic over Wi-Fi is not charged.
//   - A call keeps the radio connected for its length: one promotion when it starts, then the
//     technology's connected power with no traffic (the throughput model's base power).
//   - A download is traffic while it lasts: over Wi-Fi when the phone reaches the internet
//     through it (not charged), else on cellular with data on, at the connected power for the
//     technology's download throughput, with one promotion when it starts and one tail when
//     it ends.
//   - Each change of the technology in force while the radio is on costs the profile's
//     handover energy (to a faster or to a slower technology).
// Figures that a source measured on the whole phone have the phone's base power taken out when
// the profile is read, so that only the cellular radio is counted.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/springboard/record.h"

namespace sim {

// A technology's figures, the phone's base power taken out where the source included it.
struct TechnologyPower {
  double pagingMw = 0, pagingMs = 0, pagingEveryMs = 1;  // one paging cycle
  double promotionMw = 0, promotionMs = 0;
  std::vector<std::pair<double, double>> tail;  // stages: mW, ms
  double callMw = 0;                            // connected with no traffic
  double downloadMw = 0;  // connected, receiving at the profile's download throughput
  bool assumed = false;   // no published figures: the profile's own assumption

  double pagingAverageMw() const { return pagingMw * pagingMs / pagingEveryMs; }
  double promotionMj() const { return promotionMw * promotionMs / 1000; }
  double tailMj() const;
  // One background burst: a promotion and a tail.
  double burstMj() const { return promotionMj() + tailMj(); }
};

// An input the profile gives a range for: the published range where there is one, else a
// range the profile states (and marks assumed).
struct ProfileRange {
  std::string what;     // "the 4G tail power"
  std::string pointer;  // the value in the profile file, as a JSON pointer
  double low = 0, high = 0;
  std::string unit;
  bool assumed = false;
};

struct PowerProfile {
  std::string name;
  std::string title;
  std::string origin;  // the file it was read from
  std::string text;    // the file's text (the ranges' variants are read from it)
  double burstsPerHour = 0;
  double baseMw = 0;                        // the phone's base power, taken out of what included it
  double switchUpMj = 0, switchDownMj = 0;  // one change of technology, to faster or slower
  double batteryMwh = 0;                    // the battery the saving is set against (0: none)
  std::string battery;                      // that battery, in words, with its source
  TechnologyPower technologies[3];          // 2G, 3G, 4G
  std::vector<ProfileRange> ranges;

  const TechnologyPower& of(ct::Rate rate) const;
  // The technologies whose figures are assumed, as "2G" or "2G, 3G"; empty when none.
  std::string assumedTechnologies() const;
};

inline constexpr const char* kDefaultPowerProfile = "lte-modern";

// Reads a profile from JSON text; `origin` names it in errors. Errors name the value at fault.
std::optional<PowerProfile> parsePowerProfile(const std::string& json, const std::string& origin,
                                              std::string* error);
// The profile with each ranged input at one end of its range: corner `c` takes input i's high
// end when bit i of `c` is set. Answers 2^N profiles (N at most kMaxRanges; the first is every
// input at its low end).
inline constexpr size_t kMaxRanges = 6;
std::vector<PowerProfile> rangeCorners(const PowerProfile& profile);
// A profile by name (a file NAME.json among the shipped profiles) or by file path (a value
// with a "/" or ending in ".json").
std::optional<PowerProfile> loadPowerProfile(const std::string& nameOrFile, std::string* error);
// The folders searched for profile names, in order: $KELVANE_POWER_PROFILES, then the
// share/kelvane/power-profiles folder beside the program's bin/ (the build puts the shipped
// profiles there too).
std::vector<std::string> powerProfileFolders();

// Energy in millijoules, by what it was spent on.
struct Energy {
  double pagingMj = 0;
  double burstsMj = 0;
  double callsMj = 0;
  double downloadsMj = 0;
  double switchesMj = 0;
  double bursts = 0;    // background bursts charged (a rate over time, so a fraction too)
  double switches = 0;  // changes of technology charged
  double seconds = 0;

  double totalMj() const { return pagingMj + burstsMj + callsMj + downloadsMj + switchesMj; }
  double totalMWh() const { return totalMj() / 3600; }
  Energy operator-(const Energy& other) const;
};

// Adds up the energy of the spans of one run, in time order.
class EnergyMeter {
 public:
  explicit EnergyMeter(const PowerProfile& profile) : profile_(profile) {}
  void add(const Span& span);
  const Energy& energy() const { return energy_; }

 private:
  const PowerProfile& profile_;
  Energy energy_;
  bool inCall_ = false;
  bool downloading_ = false;  // a download on cellular
  ct::Rate downloadTechnology_ = ct::Rate::R4G;
  bool radioWasOn_ = false;
  ct::Rate technology_ = ct::Rate::Unknown;  // in force in the last span with the radio on
};

// The limit of any saver of this kind on a run without one: it knows the run in advance and
// keeps the saver's constraints (it never lowers during a call, tethering or a download). It
// lowers to 2G with data off for every stretch in which nothing needs the radio (the phone
// locked, or reaching the internet through Wi-Fi; airplane mode inside such a stretch keeps
// it going) from the stretch's start, when the stretch saves more than its two changes of
// technology cost, and never otherwise: never while the phone is in use.
class LimitMeter {
 public:
  explicit LimitMeter(const PowerProfile& profile) : profile_(profile), meter_(profile) {}
  // The spans of the run without a saver, in time order.
  void add(const Span& span);
  // Ends the last stretch; then `energy` is the limit's energy over the run.
  void finish();
  Energy energy() const;
  // Whether nothing needs the radio in `state`, so that the limit may lower.
  static bool idle(const PhoneState& state);

 private:
  void flush();

  const PowerProfile& profile_;
  EnergyMeter meter_;
  std::vector<Span> stretch_;  // the idle stretch so far
  bool radioWasOn_ = false;    // a span with the radio on came before the stretch
  int firstChanges_ = 0;       // lowered from the first span: the change the meter cannot see
};

// Energy by local day of the device's zone: the spans cut at local midnights into one meter,
// whose totals are noted at each midnight (so a call across midnight is one call).
class DailyEnergy {
 public:
  explicit DailyEnergy(const PowerProfile& profile) : meter_(profile) {}
  void add(const Span& span);
  // One entry per local day from the day of the first span to that of the last.
  std::vector<Energy> days() const;

 private:
  EnergyMeter meter_;
  std::unique_ptr<cal::Calendar> calendar_;
  double nextMidnight_ = 0;
  std::vector<Energy> atMidnights_;  // the meter's totals at the start of each day
};

// "one line" statement of the model with the profile's figures in it (the summary's first
// line).
std::string energyModelText(const PowerProfile& profile);
// "1 burst", "0.5 bursts", "7 bursts", "2.33 bursts": a count that may be a fraction.
std::string countText(double n, const char* one, const char* many);

}  // namespace sim
