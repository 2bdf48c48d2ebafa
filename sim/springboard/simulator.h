// The simulated SpringBoard driven by scenario statements: boots the device with the hook
// library injected, applies device statements the way a phone changes, answers expectations
// and writes the timeline. Used by kelvane-sim and by tests that drive a booted device
// without a subprocess:
//
//   sim::Simulator s({.out = nullptr});
//   ASSERT_TRUE(s.run("system 7.1\nprefs lockEnabled=true\nboot\nlock\n+5s"));
//   EXPECT_EQ(s.radio().maxRate, ct::Rate::R2G);
//
// The runtime's classes and the loaded hook library belong to the process, so one process
// boots one device: run each case that needs a fresh device in a child (`runInChild`).
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/runloop.h"
#include "sim/device/device.h"
#include "sim/springboard/report.h"
#include "sim/springboard/scenario.h"

namespace sim {

struct Options {
  std::FILE* out = stdout;  // the timeline as it happens (null: only kept)
  std::FILE* err = stderr;  // errors and warnings (null: only kept)
  std::string name = "-";   // the file name in FILE:LINE: messages
  std::string root;         // device root; empty: a fresh temporary one, removed at the end
  std::string stage;        // empty: host::defaultStage()
  std::string system;       // run under this system, whatever the `system` lines say (tests)
  bool trace = false;       // trace texts in the timeline
  bool live = false;        // real clock; lines are checked and run one at a time
  bool warnings = true;     // report the warnings of the lines to `err` (false: only kept)
  bool colour = false;      // colour the timeline written to `out` (a terminal)
  // Live waits end early when this turns true (a signal handler sets it).
  const std::atomic<bool>* interrupted = nullptr;
  ReportOptions report;  // reasons, summary, energy estimate, HTML and JSON
};

class Simulator {
 public:
  explicit Simulator(Options options = {});
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Checks `text` as a scenario file (continuing the script so far) and, when it has no
  // error, runs it. Errors are reported as NAME:LINE: error: TEXT and warnings as
  // NAME:LINE: warning: TEXT, in line order (line numbers count from the first line of `text`
  // plus `firstLine - 1`). Answers false on any error, at check or
  // at run time; a run-time error stops the text at its statement.
  bool run(std::string_view text, int firstLine = 1);
  // Live use: checks and runs one line at once. Answers false on an error.
  bool runLine(std::string_view line, int lineNo);
  // Boots now with the setup given so far (no-op when booted). False on an error.
  bool boot();
  // Live use, while the loop runs between statements: tells what happened by itself (a change
  // of the zone's offset, the hook library's next planned switch) and answers the seconds
  // until the next offset change, which the caller should not wait past.
  double look();

  bool booted() const;
  // Nothing more can run: the boot found a tweak that targets SpringBoard but did not load
  // (a SpringBoard without it must not pass for one with it). Errors have said so.
  bool halted() const;
  double now() const;  // the script's current time
  const scn::Setup& setup() const;
  Device& device() { return Device::shared(); }
  ct::RadioState radio() const { return ct::radio(); }
  // Pending timers and performs of the main run loop with this selector.
  std::vector<PendingItem> pending(const std::string& selector) const;
  std::vector<std::string> timeline() const;
  std::vector<std::string> log() const;  // every system log line so far

  int passed() const;
  int failed() const;
  const std::vector<std::string>& errors() const;
  const std::vector<std::string>& warnings() const;  // NAME:LINE: warning: TEXT
  // Each failed expectation as NAME:LINE: expect FAILED STATEMENT: WHAT WAS FOUND.
  const std::vector<std::string>& failures() const;
  // 0 when every expectation held, 1 when one failed, 2 after an error.
  int exitStatus() const;
  // The closing line: "expectations: N passed, M failed".
  std::string summary() const;
  // Ends the run (settling first): writes the report files and answers the summary lines to
  // print before the closing line. Once; later calls answer nothing.
  std::vector<std::string> finish();
  const Report* report() const;
  const std::string& root() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs `body` in a forked child and answers its exit status (or 128 + signal). The child
// exits with `body`'s result without running the parent's exit handlers.
int runInChild(const std::function<int()>& body);

}  // namespace sim
