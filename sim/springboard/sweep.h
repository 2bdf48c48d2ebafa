// --sweep: the scenario files run under every combination of some settings, in parallel
// processes, each run with the energy estimate, so that the combinations can be set side by
// side: the saving, its share of the limit, and what each costs the user. A combination is
// unbeaten when no other saves at least as much with at most as much in-use time lowered,
// and is better in one of the two.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/springboard/report.h"

namespace sim {

// One setting swept: its key, as the settings page stores it, and the values to try.
struct SweepKey {
  std::string key;
  std::vector<std::string> values;
};

// Reads "KEY=V1,V2,...": false with why for a missing key or value.
bool parseSweepKey(const std::string& text, SweepKey& out, std::string* why);

// `text` with `prefs KEY=VALUE ...` for the combination put where the file's own setup
// prefs are applied: after them, before the boot (at the top when the file has neither).
std::string withSettings(const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& settings);

// What one combination gives, added up over the files.
struct SweepRow {
  std::vector<std::pair<std::string, std::string>> settings;
  int runs = 0;    // files run
  int failed = 0;  // runs that did not give an estimate
  double withMwh = 0, withoutMwh = 0, limitSavingMwh = 0;
  Disruption disruption;
  bool unbeaten = false;

  double savingMwh() const { return withoutMwh - withMwh; }
};

// Marks the rows no other row beats on both saving and in-use time lowered.
void markUnbeaten(std::vector<SweepRow>& rows);

struct SweepOptions {
  std::vector<SweepKey> keys;
  int jobs = 0;          // processes at once; 0: one per core
  ReportOptions report;  // the power profile; html and json are the sweep's own outputs
  std::string stage;
  // Set by a signal handler: no new runs start, the running ones are stopped.
  const std::atomic<bool>* interrupted = nullptr;
};

struct SweepOutcome {
  std::vector<SweepRow> rows;  // one per combination, in order (complete ones only if partial)
  bool partial = false;        // interrupted before every run was done
  int done = 0, total = 0;     // runs
  std::vector<std::string> problems;
};

// Runs every file under every combination. `files` are (name, text), checked before.
SweepOutcome runSweep(const SweepOptions& options,
                      const std::vector<std::pair<std::string, std::string>>& files);

// The table, one row per combination, a heading first and a closing line last.
std::vector<std::string> sweepTable(const SweepOptions& options, const SweepOutcome& outcome,
                                    size_t files);
// The page: the trade-off of saving against in-use time lowered, the unbeaten joined.
std::string sweepHtml(const SweepOptions& options, const SweepOutcome& outcome, size_t files);
// One JSON record per combination, one a line.
std::string sweepJson(const SweepOutcome& outcome);

}  // namespace sim
