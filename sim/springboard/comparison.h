// --energy's second run: the same scenario without the saver, in a child process on a fresh
// device root of its own, while this process runs it with the saver. The host that runs a
// file starts one before its simulator prepares anything and hands it to the report through
// `ReportOptions::compareWith`; the report asks it for the energy when the run finishes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/springboard/energy.h"
#include "sim/springboard/simulator.h"

namespace sim {

class Comparison {
 public:
  // Forks the run without the saver of `text` under `options` (its name, stage and power
  // profile). Call before this process's simulator prepares anything: the child must start
  // from a process with no device booted and nothing injected.
  Comparison(std::string_view text, const Options& options);
  // A child still running is stopped and reaped, so that none is left.
  ~Comparison();
  Comparison(const Comparison&) = delete;
  Comparison& operator=(const Comparison&) = delete;

  // Waits for the run without the saver and answers its energies (`Report::energies`), or
  // nothing with `why`. Once; later calls answer nothing.
  std::optional<Compared> energies(std::string* why);

 private:
  pid_t child_ = -1;
  int pipe_ = -1;
  std::string problem_;
};

// Writes or reads all `size` bytes through a pipe (retrying short and interrupted calls);
// false when the other end is gone.
bool writeFully(int fd, const void* data, size_t size);
bool readFully(int fd, void* data, size_t size);

// Runs `text` as a file of kelvane-sim runs it: with --energy (and the saver), the run without
// the saver beside it. `body` gets the options to build its simulator from.
template <class Body>
auto runCompared(std::string_view text, Options options, Body body) {
  std::optional<Comparison> comparison;
  if (options.report.enabled && options.report.energy && options.report.saver) {
    comparison.emplace(text, options);
    options.report.compareWith = [&comparison](std::string* why) {
      return comparison->energies(why);
    };
  }
  return body(options);
}

}  // namespace sim
