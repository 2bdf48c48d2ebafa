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

struct SummaryFacts {
  std::string name;  // the scenario file
  bool saver = true;
  int passed = 0, failed = 0;
  std::vector<std::string> failures;  // "FILE:LINE: expect FAILED ..."
  // With --energy: the profile, and the energy with and without the saver (or why not).
  const PowerProfile* profile = nullptr;
  std::optional<Energy> with, without;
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
