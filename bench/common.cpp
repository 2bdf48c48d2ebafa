/*
 * Gives the benchmarks their clock, sample statistics, pipe I/O, forked children and sample
 * settings data, and holds the main that runs them. A benchmark that measures across processes
 * forks a Child, gets readings back over a pipe, collects them in Samples and publishes quantiles
 * as counters on its state. Main passes finished runs to FigureReporter, which prints them and
 * appends the figures to a file. A Child's pipes work from construction until finish(), which also
 * reaps the process.
 */
#include "bench/common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "common/keys.h"

namespace kbench {

uint64_t nowNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Sorts a copy, so v_ keeps its insertion order and each call pays for a full sort.
double Samples::quantile(double q) const {
  if (v_.empty()) return 0;
  std::vector<double> s = v_;
  std::sort(s.begin(), s.end());
  // The rank counts from 1: with five samples, q = 0.5 gives ceil(2.5) = 3 and so s[2], while q =
  // 0.99 gives 5, the largest. Only q = 0 yields rank 0, which maps to the smallest.
  size_t rank = static_cast<size_t>(std::ceil(std::clamp(q, 0.0, 1.0) * s.size()));
  return s[rank == 0 ? 0 : rank - 1];
}

void reportLatency(benchmark::State& state, const Samples& us, const std::string& prefix) {
  state.counters[prefix + "p50_us"] = us.median();
  state.counters[prefix + "p99_us"] = us.quantile(0.99);
  state.counters[prefix + "max_us"] = us.max();
}

// SkipWithError does not leave the calling function, so a caller with work left must return by
// itself.
void fail(benchmark::State& state, const std::string& why) {
  state.SkipWithError(why.c_str());
}

std::string stageDir() {
  const char* env = std::getenv("KELVANE_STAGE");
  return env && *env ? env : KELVANE_BENCH_STAGE;
}

bool writeAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The deadline covers all n bytes together, so a slow trickle cannot extend it. On false, bytes
// already read are gone from the pipe.
bool readAll(int fd, void* data, size_t n, int timeoutMs) {
  char* p = static_cast<char*>(data);
  const uint64_t deadline = nowNs() + static_cast<uint64_t>(timeoutMs) * 1000000ull;
  while (n > 0) {
    uint64_t now = nowNs();
    if (now >= deadline) return false;
    pollfd pfd{fd, POLLIN, 0};
    // The division drops the fraction, so one is added: with 400,000 ns left, poll waits 1 ms
    // instead of spinning with a zero time-out.
    int r = ::poll(&pfd, 1, static_cast<int>((deadline - now) / 1000000ull) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

Child::Child(const std::function<int(int in, int out)>& body) {
  int down[2], up[2];
  // On any failure here the members stay -1: started(), send() and receive() then answer false and
  // finish() answers -1.
  if (::pipe2(down, O_CLOEXEC) != 0) return;
  if (::pipe2(up, O_CLOEXEC) != 0) {
    ::close(down[0]);
    ::close(down[1]);
    return;
  }
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    for (int fd : {down[0], down[1], up[0], up[1]}) ::close(fd);
    return;
  }
  // The child drops the parent's ends; holding the writing end of its own input would keep it from
  // ever seeing end of file.
  if (pid == 0) {
    ::close(down[1]);
    ::close(up[0]);
    int status = body(down[0], up[1]);
    // _exit does not flush stdio, so output printed by body is flushed first.
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::close(down[0]);
  ::close(up[1]);
  pid_ = pid;
  toChild_ = down[1];
  fromChild_ = up[0];
}

Child::~Child() {
  finish();
}

bool Child::send(const void* data, size_t n) {
  return toChild_ >= 0 && writeAll(toChild_, data, n);
}

bool Child::receive(void* data, size_t n, int timeoutMs) {
  return fromChild_ >= 0 && readAll(fromChild_, data, n, timeoutMs);
}

// Each resource is reset once released, so a repeated call, such as the destructor's, just returns
// the stored status.
int Child::finish(double timeoutSeconds) {
  // Closed before waiting, because a body that reads until end of file would otherwise sit out the
  // whole time-out.
  if (toChild_ >= 0) ::close(toChild_);
  toChild_ = -1;
  if (pid_ > 0) {
    const uint64_t deadline = nowNs() + static_cast<uint64_t>(timeoutSeconds * 1e9);
    int status = 0;
    for (;;) {
      // WNOHANG returns at once, which lets the loop check the deadline between sleeps of 2 ms.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 && errno != EINTR) {
        status = -1;
        break;
      }
      if (nowNs() >= deadline) {
        ::kill(pid_, SIGKILL);
        // A blocking wait reaps the killed child so that no zombie remains.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      ::usleep(2000);
    }
    if (status == -1) {
      status_ = -1;
    } else if (WIFEXITED(status)) {
      status_ = WEXITSTATUS(status);
    } else {
      // A child ended by SIGKILL (9) gives 137.
      status_ = 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    }
    pid_ = -1;
  }
  // Kept open until the child is gone, so a late write by it does not raise SIGPIPE.
  if (fromChild_ >= 0) ::close(fromChild_);
  fromChild_ = -1;
  return status_;
}

namespace {

std::string hhmm(int hour, int minute) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", hour % 24, minute % 60);
  return buf;
}

Ref<NSArray> dayList(size_t i, bool twoDays) {
  static const std::vector<std::vector<const char*>> patterns = {
      {"M", "Tu", "W", "Th", "F"},
      {"Sa", "Su"},
      {"M", "W", "F"},
      {"Tu", "Th"},
      {"Su", "M", "Tu", "W", "Th", "F", "Sa"}};
  static const std::vector<std::vector<const char*>> pairs = {
      {"M", "Th"}, {"Sa", "Su"}, {"Tu", "F"}, {"W", "Sa"}, {"Su", "W"}};
  const auto& list = twoDays ? pairs : patterns;
  std::vector<Ref<>> days;
  for (const char* d : list[i % list.size()]) days.emplace_back(str(d));
  return NSArray::make(std::move(days));
}

}  // namespace

Ref<NSArray> programs(size_t n, bool twoDays) {
  std::vector<Ref<>> records;
  records.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Times repeat after 997 records, but day lists follow i itself. Record 9 runs from 07:03 (6 +
    // 1, 63 % 60) to 21:39 (20 + 1, 99 % 60) on list 9 % 5 = 4, all seven days.
    int k = static_cast<int>(i % 997);
    records.emplace_back(NSDictionary::make({
        {kelvane::kOnTime, str(hhmm(6 + k % 4, (k * 7) % 60))},
        {kelvane::kOffTime, str(hhmm(20 + k % 4, (k * 11) % 60))},
        {kelvane::kDays, dayList(i, twoDays)},
    }));
  }
  return NSArray::make(std::move(records));
}

Ref<NSDictionary> realisticDomain() {
  return NSDictionary::make({
      {kelvane::kEnabled, boolean(true)},
      {kelvane::kDelayTime, num(10)},
      {kelvane::kOnlyData, boolean(false)},
      {kelvane::kLockEnabled, boolean(true)},
      {kelvane::kLockEDGE, boolean(false)},
      {kelvane::kCharging, boolean(true)},
      {kelvane::kMinRate, num(2)},
      {kelvane::kMaxRate, num(4)},
      {kelvane::appKey("com.example.maps"), boolean(true)},
      {kelvane::kPrograms, programs(5)},
  });
}

long procStatusKiB(pid_t pid, const char* key) {
  std::string file = pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status";
  std::ifstream in(file);
  std::string line;
  // The colon stops a key from matching a longer field name that begins with it.
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, prefix.size(), prefix) == 0) {
      return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
  }
  return -1;
}

double envNumber(const char* name, double fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  double d = std::strtod(v, &end);
  // The whole text must be a positive number: "10s", "0" and "-3" all give the fallback.
  return end && *end == '\0' && d > 0 ? d : fallback;
}

}  // namespace kbench

namespace {

// Console output as usual, plus every figure of every run in the figures file.
class FigureReporter : public benchmark::ConsoleReporter {
 public:
  explicit FigureReporter(const char* path) {
    // Append mode lets several executables add to one file; without a path, only the console
    // output remains.
    if (path && *path) out_.reset(std::fopen(path, "a"));
  }

  void ReportRuns(const std::vector<Run>& reports) override {
    ConsoleReporter::ReportRuns(reports);
    if (!out_) return;
    for (const Run& run : reports) write(run);
    std::fflush(out_.get());
  }

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };

  template <class R>
  static bool failed(const R& run) {
    // Google Benchmark versions differ in this member. The test works only in a template, where
    // the branch not taken is never instantiated.
    if constexpr (requires { run.error_occurred; }) {
      return run.error_occurred;
    } else {
      return static_cast<int>(run.skipped) != 0;
    }
  }
  template <class R>
  static std::string message(const R& run) {
    if constexpr (requires { run.error_message; }) {
      return run.error_message;
    } else {
      return run.skip_message;
    }
  }

  void line(const std::string& name, const std::string& key, const std::string& value) {
    std::fprintf(out_.get(), "%s\t%s\t%s\n", name.c_str(), key.c_str(), value.c_str());
  }
  void line(const std::string& name, const std::string& key, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", value);
    line(name, key, std::string(buf));
  }

  void write(const Run& run) {
    const std::string name = run.benchmark_name();
    if (failed(run)) {
      std::string why = message(run);
      // A tab or newline in the reason would break the three-column line.
      for (char& c : why) {
        if (c == '\t' || c == '\n') c = ' ';
      }
      line(name, "error", why);
      return;
    }
    if (run.run_type == Run::RT_Aggregate) return;  // the table reads the runs themselves
    // Adjusted times are per iteration in the run's own unit; for microseconds the factor is 1e9 /
    // 1e6 = 1000, so 12.5 becomes 12500 ns.
    const double toNs = 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
    line(name, "real_ns", run.GetAdjustedRealTime() * toNs);
    line(name, "cpu_ns", run.GetAdjustedCPUTime() * toNs);
    line(name, "iterations", static_cast<double>(run.iterations));
    for (const auto& [key, counter] : run.counters) line(name, key, counter.value);
  }

  std::unique_ptr<std::FILE, Closer> out_;
};

}  // namespace

int main(int argc, char** argv) {
  // Initialize removes the flags it knows from argv, so whatever is left is reported as
  // unrecognized.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  FigureReporter reporter(std::getenv("KELVANE_BENCH_FIGURES"));
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
