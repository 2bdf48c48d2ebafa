// Runs scenarios in child processes (one booted device per process), several at a time,
// with a watchdog: a child that stops making progress is killed and reported at the
// statement it was running.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tests/soak/check.h"
#include "tests/soak/scenario.h"

namespace soak {

struct RunOptions {
  double timeout = 60;  // seconds of real time one statement may take
  CheckOptions check;
};

// Each scenario in a child of its own, `jobs` at a time; the reports in scenario order.
std::vector<Report> runAll(const std::vector<Scenario>& scenarios, const RunOptions& options,
                           int jobs);
Report runOne(const Scenario& scenario, const RunOptions& options);

// What became of one child.
struct ChildOutcome {
  int status = 0;         // exit status, or 128 + signal
  bool timedOut = false;  // killed by the watchdog
  std::string out;        // what it wrote to `fd`
  std::string err;        // its standard error (the last 64 KiB)
  int progress = -1;      // the last index it stored in its Progress
};

// Runs `body(i, fd, progress)` for every i below `count` in a child process, `jobs` at a
// time; the child exits with its answer. A child whose Progress has not moved for `timeout`
// seconds is killed. Answers the outcomes in order.
std::vector<ChildOutcome> runChildren(size_t count, int jobs, double timeout,
                                      const std::function<int(size_t, int, Progress*)>& body);

// The report of a child that ran `scenario`: its own when it finished one; else a settle
// violation when the watchdog killed it, a sanitizer violation when its standard error
// holds a sanitizer's report, and a crash otherwise, at the statement it was running.
Report reportOf(const Scenario& scenario, const ChildOutcome& outcome);

}  // namespace soak
