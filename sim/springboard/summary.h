// The summary of a run, printed just before its closing `expectations:` line: time in each
// radio state, time on Wi-Fi, switches by occasion, held decisions by reason, the
// expectations with the place of each failure, and, with --energy, the estimate against the
// run without the saver (then the model is its first line). Every line starts with
// "summary " and a topic word followed by ":".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "sim/springboard/energy.h"
#include "sim/springboard/record.h"

namespace sim {

// What the settings cost the user in a run: the time the phone was in use (unlocked and off
// Wi-Fi) with data off or the rate below what it booted with, the changes of technology, and
// the held decisions tried again.
struct Disruption {
  double inUseLoweredSeconds = 0;
  int technologyChanges = 0;
  int retries = 0;
};

// Adds up the disruption of the spans of one run, in time order.
class DisruptionMeter {
 public:
  void add(const Span& span);
  const Disruption& disruption() const { return d_; }
  // A held decision tried again at `time` (a retry's setter calls come together, once).
  void retry(double time);

 private:
  Disruption d_;
  bool started_ = false;
  PhoneState booted_;  // the user's setting, as the phone booted
  bool radioWasOn_ = false;
  ct::Rate technology_ = ct::Rate::Unknown;
  double lastRetry_ = -1;
};

struct SummaryFacts {
  std::string name;  // the scenario file
  bool saver = true;
  int passed = 0, failed = 0;
  std::vector<std::string> failures;  // "FILE:LINE: expect FAILED ..."
  // With --energy: the profile, and the energy with and without the saver (or why not).
  const PowerProfile* profile = nullptr;
  std::optional<Energy> with, without;
  std::optional<Energy> limit;  // the limit's energy on the run without the saver
  Disruption disruption;
  // The same under each corner of the profile's ranges (`rangeCorners`), in corner order.
  std::vector<Energy> withCorners, withoutCorners;
  std::string energyProblem;
};

// The saving in mWh at the least and the most favourable corners of the profile's ranges (the
// headline's own saving when the profile has no ranges).
struct SavingRange {
  double low = 0, high = 0;
};
SavingRange savingRange(const SummaryFacts& facts);

std::vector<std::string> summaryLines(const RunRecord& record, const SummaryFacts& facts);

// "12.3%" of a part in a whole (0 when the whole is 0).
std::string percentText(double part, double whole);
// Energy in mWh with three significant digits at least: "0.0123 mWh", "12.3 mWh".
std::string mwhText(double mWh);

}  // namespace sim
