// What a run tells beyond its timeline: the reasons the hook library gives for its
// decisions, the summary before the closing line, the energy estimate against the same run
// without the saver, the JSON timeline and the HTML report. One Report belongs to one
// Simulator; it sees every timeline line through the timeline's listener and every trace
// text through the simulator's trace sink.
//
// Thread rule: `trace` and the listener may be called from any thread; the rest from the
// thread that runs the simulator.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/springboard/energy.h"
#include "sim/springboard/record.h"
#include "sim/springboard/summary.h"

namespace sim {

class Timeline;
class JsonTimeline;

// The energies of a run: under the profile, then under each corner of its ranges
// (`rangeCorners`); and under the profile by local day.
struct Compared {
  std::vector<Energy> energies;
  std::vector<Energy> days;
  std::optional<Energy> limit;  // the run without the saver: the limit of any saver on it
};

struct ReportOptions {
  bool enabled = true;       // false: none of this, the timeline alone (as benchmarks compare)
  bool reasons = true;       // the occasion on radio lines, `held` and `skipped` lines
  bool summary = true;       // the summary before the closing line
  bool summaryOnly = false;  // --summary-only: no timeline lines (the host leaves them out)
  bool energy = false;       // --energy: estimate against the same run without the saver
  std::string powerProfile = kDefaultPowerProfile;  // --power-profile NAME|FILE
  std::string html;                                 // --report FILE.html
  std::string json;                                 // --json FILE
  bool htmlSection = false;  // write the file's section of the page only (several files)
  bool saver = true;         // false: the hook library is not injected (the run to compare with)
  // With --energy and the saver: the energy of the same run without the saver (or nothing,
  // with why), asked once when the run finishes. The host that runs the file sets it
  // (`runCompared` in comparison.h).
  // The first energy is under the profile's own figures, the rest under each corner of its
  // ranges (`rangeCorners`).
  std::function<std::optional<Compared>(std::string* why)> compareWith;

  // What the options imply of each other: --summary-only a summary, --plain (`plain`) neither
  // reasons nor a summary unless --summary-only, a power profile given (`profile`) --energy.
  void settle(bool plain, bool profile) {
    if (plain) reasons = false;
    summary = summaryOnly || (summary && !plain);
    energy = energy || profile;
  }
};

// Checks what can be checked before anything runs (the power profile can be read, the
// output files can be written, --energy not live); false with the reason.
bool checkReportOptions(const ReportOptions& options, bool live, std::string* error);

class Report {
 public:
  // Nothing when the options are not enabled.
  static std::unique_ptr<Report> make(const ReportOptions& options, std::string name,
                                      Timeline& timeline);
  ~Report();

  // The phone boots: the record starts with the device as it is now.
  void boot();

  // A trace text of the library (any thread): held decisions become `held` lines, skipped ones
  // `skipped` lines.
  void trace(const std::string& text);

  // The `status` statement: asks the library and answers the lines to show.
  std::vector<std::string> status();

  // Ends the run at `time`: writes the HTML report and closes the JSON timeline, and answers
  // the summary lines (none when the summary is off). `failures` are "FILE:LINE: expect FAILED
  // ...", as the simulator lists them.
  std::vector<std::string> finish(double time, int passed, int failed,
                                  const std::vector<std::string>& failures);

  const RunRecord& record() const { return record_; }
  // The energy of this run (with --energy; after finish).
  std::optional<Energy> energy() const;
  // The same under the profile and then under each corner of its ranges, and by day (after
  // finish).
  Compared energies() const;
  // What the summary was made of (after finish): the energies, the limit, the disruption.
  const SummaryFacts& facts() const { return facts_; }
  // Problems met writing the output files (after finish).
  const std::vector<std::string>& problems() const { return problems_; }

 private:
  Report(const ReportOptions& options, std::string name, Timeline& timeline);

  ReportOptions options_;
  std::string name_;
  Timeline& timeline_;
  RunRecord record_;
  std::optional<PowerProfile> profile_;
  std::string profileProblem_;
  std::vector<PowerProfile> corners_;
  std::vector<std::unique_ptr<EnergyMeter>> meters_;  // the profile's, then one per corner
  std::unique_ptr<DailyEnergy> daily_;
  std::unique_ptr<LimitMeter> limit_;  // the run without the saver only
  std::mutex disruptionMutex_;         // spans come under the record's lock, traces from any thread
  DisruptionMeter disruption_;
  std::vector<std::pair<double, std::string>> settings_;  // prefs and schedule statements
  std::unique_ptr<JsonTimeline> json_;
  bool finished_ = false;
  SummaryFacts facts_;
  std::vector<std::string> problems_;
};

}  // namespace sim
