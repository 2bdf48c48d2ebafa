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
//     technology's connected power.
//   - A download is traffic while it lasts: over Wi-Fi when the phone reaches the internet
//     through it (not charged), else on cellular with data on, at the technology's connected
//     power, with one promotion when it starts and one tail when it ends.
// Powers are the profiles' figures as published (whole-phone powers where the source measured
// them so); nothing else of the phone is counted.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/springboard/record.h"

namespace sim {

struct TechnologyPower {
  double pagingMw = 0, pagingMs = 0, pagingEveryMs = 1;  // one paging cycle
  double promotionMw = 0, promotionMs = 0;
  std::vector<std::pair<double, double>> tail;  // stages: mW, ms
  double connectedMw = 0;
  bool assumed = false;  // no published figures: the profile's own assumption

  double pagingAverageMw() const { return pagingMw * pagingMs / pagingEveryMs; }
  double promotionMj() const { return promotionMw * promotionMs / 1000; }
  double tailMj() const;
  // One background burst: a promotion and a tail.
  double burstMj() const { return promotionMj() + tailMj(); }
};

struct PowerProfile {
  std::string name;
  std::string title;
  std::string origin;  // the file it was read from
  double burstsPerHour = 0;
  TechnologyPower technologies[3];  // 2G, 3G, 4G

  const TechnologyPower& of(ct::Rate rate) const;
  // The technologies whose figures are assumed, as "2G" or "2G, 3G"; empty when none.
  std::string assumedTechnologies() const;
};

inline constexpr const char* kDefaultPowerProfile = "lte-modern";

// Reads a profile from JSON text; `origin` names it in errors. Errors name the value at fault.
std::optional<PowerProfile> parsePowerProfile(const std::string& json, const std::string& origin,
                                              std::string* error);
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
  double bursts = 0;  // background bursts charged (a rate over time, so a fraction too)
  double seconds = 0;

  double totalMj() const { return pagingMj + burstsMj + callsMj + downloadsMj; }
  double totalMWh() const { return totalMj() / 3600; }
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
};

// "one line" statement of the model with the profile's figures in it (the summary's first
// line).
std::string energyModelText(const PowerProfile& profile);

}  // namespace sim
