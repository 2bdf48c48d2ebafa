// Runs a scenario on a device booted in this process and checks the soak's invariants after
// every statement. One device boots per process: call it in a child (see runner.h).
//
// The invariants:
// - timers: at most one schedule timer (changeWithInfo:) is armed;
// - settle: every statement's settle ends with nothing left to run (a settle that stops at
//   the run loop's limit leaves work behind; one that never ends is caught by the runner);
// - sanitizer: no sanitizer report (the check counts the reports of the running process);
// - lock-restore: with lock handling on (or the master switch off from boot on), no outside
//   change to the radio and the starting radio raised, a phone that has been unlocked, off
//   Wi-Fi (not joined to a network with internet), free of every guard reason and without a
//   schedule holding the radio for 301 seconds has cellular data on and its rate raised;
// - user-undone: a switch-off made from outside (a radio statement) is switched back on by
//   the hook library only at an occasion on which it raises (oracles.h lists them).
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "tests/soak/scenario.h"

namespace soak {

enum class Kind { Ok, Timers, Settle, Sanitizer, Crash, LockRestore, UserUndone, ScenarioError };
const char* kindName(Kind k);
Kind kindFromName(const std::string& name);

struct Stats {
  long long statements = 0;
  long long deviceSeconds = 0;
  long long lockChecks = 0;       // statements after which the lock-restore invariant was checked
  long long lockWindows = 0;      // separate unlocked, guard-free stretches it was checked in
  long long timerChecks = 0;      // statements after which a schedule timer was armed
  long long scheduleWindows = 0;  // lockWindows of scenarios that store schedules
  long long undoChecks = 0;  // switch-backs of an outside switch-off checked for their occasion
  long long forcedRaiseWindows = 0;       // lockWindows after a forced raise that found Wi-Fi on
  long long masterOffWindows = 0;         // lockWindows with the master switch off from boot on
  long long masterOffRemovedWindows = 0;  // those after a removed schedule's hold
  void add(const Stats& o) {
    forcedRaiseWindows += o.forcedRaiseWindows;
    masterOffWindows += o.masterOffWindows;
    masterOffRemovedWindows += o.masterOffRemovedWindows;
    timerChecks += o.timerChecks;
    scheduleWindows += o.scheduleWindows;
    undoChecks += o.undoChecks;
    statements += o.statements;
    deviceSeconds += o.deviceSeconds;
    lockChecks += o.lockChecks;
    lockWindows += o.lockWindows;
  }
};

struct Report {
  Kind kind = Kind::Ok;
  int index = -1;    // the statement of `events` after which it was found; -1: during setup
  std::string time;  // device local time
  std::string message;
  // A statement that fails under kelvane-sim where the violation shows, when the scenario
  // language can say it ("expect radio max=4G data=on").
  std::string expectation;
  // Every statement run, setup included, up to the one that showed the violation; time
  // marks the check split into pieces appear as run.
  std::vector<std::string> executed;
  std::vector<std::string> recent;  // the last timeline lines
  Stats stats;
};

struct CheckOptions {
  // Keeps the lock-restore invariant checked after radio changes from outside, which it
  // does not otherwise cover: a planted fault for testing the soak itself.
  bool checkAfterOutsideRadio = false;
  // Counts the Wi-Fi power reaction's raise as undoing the user: a planted fault for testing
  // the soak itself.
  bool powerRaiseUndoes = false;
};

// Shared with the parent process: the statement being run, for a child that never returns.
struct Progress {
  std::atomic<int> index{-1};
};

Report runChecked(const Scenario& scenario, const CheckOptions& options, Progress* progress);

// Reports of the sanitizers of this process so far (0 in a build without them).
int sanitizerReports();

}  // namespace soak
