// What the bus thread's services share: the options kelvaned runs with, the log, the state
// file and a way to ask the device for a change of its own (a give-back at start-up). Every
// object here belongs to the bus thread; only DbusDevice's queue is shared with other threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "kelvaned/statefile.h"
#include "platform/coretelephony/coretelephony.h"

namespace kelvaned {

// The modes in force on the modem and why, as the status and the log tell them.
struct ModemStatus {
  bool modem = false;                  // a modem is there
  Modes modes;                         // what it is set to
  ct::Rate asked = ct::Rate::Unknown;  // what the saver last asked for
  std::string why;                     // "no 2G network from 26201"
  bool operator==(const ModemStatus&) const = default;
  // "3G: no 2G network from 26201", "no modem".
  std::string text() const;
};

struct DeviceOptions {
  bool dryRun = false;      // log every call that would change something, make none
  std::string statePath;    // the state file (a host path)
  double stopTimeout = 10;  // seconds stop() waits for a call to end before it sets the modes
  double callTimeout = 2;   // seconds for each D-Bus call
  double registrationTimeout = 30;              // seconds a lowered modem has to register
  std::function<void(const std::string&)> log;  // one line each
  // Told on the bus thread each time the modes in force or their reason change.
  std::function<void(const ModemStatus&)> modemStatusChanged;
};

// Seconds on the monotonic clock (windows and timeouts) and since the epoch (records).
inline double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
inline int64_t wallSeconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

struct Context {
  explicit Context(DeviceOptions o) : options(std::move(o)) {}

  DeviceOptions options;
  // The state file as the bus thread keeps it: read when a modem is met, written after each
  // change it records.
  SavedState saved;
  // Queue a change unless one of that kind is queued already (set by the device).
  std::function<void(ct::Rate)> offerRate;
  std::function<void(bool)> offerData;
  // The data switch the library last asked for in this run.
  std::optional<bool> dataAsked;

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  // Once per run for each text.
  void once(const std::string& line) {
    if (told_.insert(line).second) log(line);
  }
  // Writes `saved`; false (with one log line, once) when the file could not be written.
  // Nothing is written in a dry run or before a modem was met.
  bool save();
  uint64_t timeoutUs() const { return static_cast<uint64_t>(options.callTimeout * 1e6); }

 private:
  std::set<std::string> told_;
};

}  // namespace kelvaned
