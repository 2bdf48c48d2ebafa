// What the benchmarks share: the machine-wide monotonic clock, sample statistics, temporary
// folders, child processes that talk to the benchmark over two pipes, schedule records as the
// settings pane stores them, and the figures file scripts/bench.sh turns into its table.
//
// Every executable uses the `main` of common.cpp: Google Benchmark's console output, plus
// one line "BENCHMARK<TAB>KEY<TAB>VALUE" per figure appended to $KELVANE_BENCH_FIGURES.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/foundation/values.h"

namespace kbench {

// CLOCK_MONOTONIC in nanoseconds: one clock for every process of the machine, so a time
// taken in a child can be compared with one taken in the parent.
uint64_t nowNs();

class Samples {
 public:
  void add(double v) { v_.push_back(v); }
  size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // Nearest-rank quantile, q in [0, 1]; 0 when there are no samples.
  double quantile(double q) const;
  double median() const { return quantile(0.5); }
  double max() const { return quantile(1.0); }

 private:
  std::vector<double> v_;
};

// Publishes PREFIXp50_us, PREFIXp99_us and PREFIXmax_us (samples in microseconds).
void reportLatency(benchmark::State& state, const Samples& us, const std::string& prefix = "");

// Fails the benchmark with a reason that the table shows.
void fail(benchmark::State& state, const std::string& why);

// The phone's files of this build: $KELVANE_STAGE, else the build tree's stage folder.
std::string stageDir();

// A forked child running `body(in, out)`: `in` reads what the parent writes with `send`,
// `out` writes what the parent reads with `receive`. The child ends with body's result and
// runs none of the parent's exit handlers. Fork it before the parent starts threads.
class Child {
 public:
  explicit Child(const std::function<int(int in, int out)>& body);
  ~Child();  // finish()
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int toChild() const { return toChild_; }
  int fromChild() const { return fromChild_; }
  bool send(const void* data, size_t n);
  // Exactly n bytes within timeoutMs; false on end of file, error or time-out.
  bool receive(void* data, size_t n, int timeoutMs);
  // Closes the pipe to the child (its signal to end) and waits up to timeoutSeconds before
  // killing it. Answers the exit status, 128 + signal, or -1.
  int finish(double timeoutSeconds = 30);

 private:
  pid_t pid_ = -1;
  int toChild_ = -1;
  int fromChild_ = -1;
  int status_ = -1;
};

bool writeAll(int fd, const void* data, size_t n);
bool readAll(int fd, void* data, size_t n, int timeoutMs);

// `n` schedule records ({onTime, offTime, days}) with varied times and day lists (one to
// seven days, 3.8 on average); with `twoDays`, every list holds two days, which keeps 100,000
// records within what a domain file may hold once read (about a million objects).
Ref<NSArray> programs(size_t n, bool twoDays = false);
// A realistic user's domain: ten keys, five of the records above in `programs`.
Ref<NSDictionary> realisticDomain();

// Reads "Key:   123 kB" lines of /proc/PID/status (pid 0: this process); -1 when absent.
long procStatusKiB(pid_t pid, const char* key);

// An integer setting from the environment, or `fallback`.
double envNumber(const char* name, double fallback);

}  // namespace kbench
