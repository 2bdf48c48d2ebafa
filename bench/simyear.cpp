// Simulator speed: a busy simulated year run by sim::Simulator as kelvane-sim runs a file
// (the timeline is written, to /dev/null): a lock cycle every 10 minutes (lock, unlock eight
// minutes later, with the lock reaction on), four Wi-Fi changes a day and three schedules, in
// a zone with daylight-saving time. Each run is a fresh process, as one boots one device.
//
// Three variants in one run, so that their ratios compare like with like: /0 the timeline
// alone, /1 with the library's reasons and the summary (kelvane-sim's default), /2 with
// --energy as well (the same year a second time, without the library, in another process),
// /3 with --energy and --report (the HTML page of the year's first 100 days, written to a
// temporary file).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/common.h"
#include "sim/springboard/comparison.h"
#include "sim/springboard/simulator.h"
#include "sim/springboard/sweep.h"

namespace {

constexpr int kDays = 365;
constexpr long kYearSeconds = 365L * 86400;

std::string busyYear() {
  std::vector<std::pair<long, const char*>> events;
  events.reserve(kDays * (144 * 2 + 4));
  for (long day = 0; day < kDays; ++day) {
    const long base = day * 86400;
    for (long slot = 0; slot < 144; ++slot) {
      events.emplace_back(base + slot * 600, "lock");
      events.emplace_back(base + slot * 600 + 480, "unlock");
    }
    events.emplace_back(base + 8 * 3600 + 180, "wifi leave");
    events.emplace_back(base + 9 * 3600 + 180, "wifi join");
    events.emplace_back(base + 17 * 3600 + 180, "wifi leave");
    events.emplace_back(base + 18 * 3600 + 180, "wifi join");
  }
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text =
      "system 8.1\n"
      "zone Europe/Paris\n"
      "start 2026-01-05T00:00\n"
      "prefs lockEnabled=true delayTime=5\n"
      "schedule add on=07:00 off=23:00 days=M,Tu,W,Th,F\n"
      "schedule add on=09:00 off=22:00 days=Sa,Su\n"
      "schedule add on=12:00 off=13:00 days=W\n"
      "wifi join\n"
      "boot\n";
  long now = 0;
  for (const auto& [t, statement] : events) {
    if (t > now) {
      text += '+';
      text += sim::durationText(static_cast<double>(t - now));
      text += ' ';
    }
    text += statement;
    text += '\n';
    now = t;
  }
  if (kYearSeconds > now) {
    text += '+';
    text += sim::durationText(static_cast<double>(kYearSeconds - now));
    text += '\n';
  }
  return text;
}

// User and system time of `who` (RUSAGE_SELF or RUSAGE_CHILDREN), in seconds.
double cpuSeconds(int who) {
  rusage ru{};
  ::getrusage(who, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct Result {
  uint64_t runNs = 0;
  uint64_t lines = 0;
  uint64_t radioLines = 0;
  double cpuSeconds = 0;  // user + system time of the whole child, its workers included
  uint64_t summaryLines = 0;
  uint64_t pageBytes = 0;
  int32_t status = -1;
};

void BM_SimulatedYear(benchmark::State& state) {
  const std::string text = busyYear();
  const int64_t variant = state.range(0);
  const std::string page = "/tmp/kelvane-bench-year-" + std::to_string(::getpid()) + ".html";
  kbench::Samples seconds, cpu;
  Result last;
  for (auto _ : state) {
    kbench::Child child([&](int, int out) {
      std::FILE* devnull = std::fopen("/dev/null", "w");
      Result r;
      {
        sim::Options o;
        o.out = devnull;
        o.name = "busy-year";
        o.report.enabled = variant > 0;
        o.report.energy = variant > 1;
        if (variant > 2) o.report.html = page;
        const uint64_t t0 = kbench::nowNs();
        sim::runCompared(text, o, [&](const sim::Options& options) {
          sim::Simulator s(options);
          s.run(text);
          const std::vector<std::string> summary = s.finish();
          r.runNs = kbench::nowNs() - t0;
          r.summaryLines = summary.size();
          r.status = s.exitStatus();
          if (std::FILE* f = variant > 2 ? std::fopen(page.c_str(), "r") : nullptr) {
            std::fseek(f, 0, SEEK_END);
            r.pageBytes = static_cast<uint64_t>(std::ftell(f));
            std::fclose(f);
          }
          for (const std::string& line : s.timeline()) {
            ++r.lines;
            r.radioLines += line.find(" radio ") != std::string::npos;
          }
          return 0;
        });
        r.cpuSeconds = cpuSeconds(RUSAGE_SELF) + cpuSeconds(RUSAGE_CHILDREN);
      }
      kbench::writeAll(out, &r, sizeof r);
      return 0;
    });
    Result r;
    if (!child.receive(&r, sizeof r, 300000) || r.status != 0) {
      kbench::fail(state, "the busy year did not run cleanly");
      return;
    }
    state.SetIterationTime(static_cast<double>(r.runNs) / 1e9);
    seconds.add(static_cast<double>(r.runNs) / 1e9);
    cpu.add(r.cpuSeconds);
    last = r;
  }
  const double median = seconds.median();
  state.counters["year_s"] = median;
  state.counters["cpu_s"] = cpu.median();
  state.counters["sim_s_per_real_s"] = median > 0 ? static_cast<double>(kYearSeconds) / median : 0;
  state.counters["timeline_lines"] = static_cast<double>(last.lines);
  state.counters["radio_sets"] = static_cast<double>(last.radioLines);
  state.counters["statements"] = static_cast<double>(std::count(text.begin(), text.end(), '\n'));
  state.counters["summary_lines"] = static_cast<double>(last.summaryLines);
  if (variant > 2) state.counters["page_kib"] = static_cast<double>(last.pageBytes) / 1024;
  ::unlink(page.c_str());
}

// --sweep over the busy year: 16 combinations (4 lock delays, the lock reaction on and off,
// data only or not), each a run with the estimate in a process of its own, one per core.
// The figures: the sweep's wall time, and its CPU time per combination, which
// scripts/bench.sh sets against that of a single run (/2 above).
void BM_SweepYear(benchmark::State& state) {
  const std::string text = busyYear();
  struct Figures {
    double wallSeconds = 0, cpuSeconds = 0;
    int32_t combinations = 0, done = 0;
  };
  kbench::Samples wall, cpu;
  Figures last;
  for (auto _ : state) {
    kbench::Child child([&](int, int out) {
      sim::SweepOptions o;
      o.keys = {{"delayTime", {"5", "10", "30", "60"}},
                {"lockEnabled", {"true", "false"}},
                {"onlyData", {"false", "true"}}};
      const uint64_t t0 = kbench::nowNs();
      const sim::SweepOutcome outcome = sim::runSweep(o, {{"busy-year", text}});
      Figures f;
      f.wallSeconds = static_cast<double>(kbench::nowNs() - t0) / 1e9;
      f.cpuSeconds = cpuSeconds(RUSAGE_CHILDREN);
      f.combinations = static_cast<int32_t>(outcome.rows.size());
      f.done = outcome.done;
      kbench::writeAll(out, &f, sizeof f);
      return 0;
    });
    Figures f;
    if (!child.receive(&f, sizeof f, 600000) || f.done != 16) {
      kbench::fail(state, "the sweep of the busy year did not run cleanly");
      return;
    }
    state.SetIterationTime(f.wallSeconds);
    wall.add(f.wallSeconds);
    cpu.add(f.cpuSeconds);
    last = f;
  }
  state.counters["sweep_s"] = wall.median();
  state.counters["cpu_s"] = cpu.median();
  state.counters["cpu_s_per_combination"] = cpu.median() / std::max(1, last.combinations);
  state.counters["combinations"] = last.combinations;
  state.counters["cores"] = static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace

BENCHMARK(BM_SweepYear)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SimulatedYear)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
