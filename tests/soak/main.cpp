// kelvane-soak: runs long seeded random scenarios through the simulated SpringBoard with the
// hook library, checking the soak's invariants after every statement, and shrinks each
// violation to the shortest scenario file that shows it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/soak/generator.h"
#include "tests/soak/output.h"
#include "tests/soak/runner.h"
#include "tests/soak/shrink.h"

namespace {

constexpr const char* kUsage =
    "usage: kelvane-soak [--seeds A-B|A,B,...] [--weeks W] [--system 6|7|8] [--schedules yes|no]\n"
    "                    [--outside-radio yes|no] [--master-off yes|no]\n"
    "                    [--power-under-guard yes|no] [--jobs N] [--out DIR] [--timeout S]\n"
    "                    [--shrink-max N] [--no-shrink]\n"
    "       kelvane-soak --print SEED [--weeks W] [--system 6|7|8] [--schedules yes|no]\n"
    "                    [--outside-radio yes|no] [--master-off yes|no]\n"
    "                    [--power-under-guard yes|no]\n"
    "Generates a random scenario for every seed (by default the seeds take the system\n"
    "versions below 7.0, 7.x and 8.x in turn), runs each on a simulated phone with the hook\n"
    "library and checks after every statement that at most one schedule timer is armed,\n"
    "that every settle ends, that no sanitizer reports, that with lock handling on an\n"
    "unlocked phone off Wi-Fi without a guard reason or a schedule holding the radio has its\n"
    "radio raised within 301 s, and that a switch-off from outside is switched back on only\n"
    "at an occasion on which the hook library raises.\n"
    "A violation prints the seed and the shortest scenario that shows it, also written to\n"
    "DIR/soak-SEED-KIND.scn for kelvane-sim. Exit status: 0 clean, 1 violations, 2 usage.\n"
    "  --seeds       seeds to run (default 1-20)\n"
    "  --weeks       device time of each scenario after boot (default 1)\n"
    "  --system      only this version range\n"
    "  --schedules   all scenarios with schedules, or none (default: a few, by seed)\n"
    "  --outside-radio  all scenarios with radio changes from outside, or none (default: a few)\n"
    "  --master-off  all scenarios with the master switch off from boot on, or none that ever\n"
    "                switch it (default: a few switch it, by seed)\n"
    "  --power-under-guard  Wi-Fi switched off and on again often while a guard reason holds\n"
    "  --jobs        scenarios run at once (default: the number of processors)\n"
    "  --out         where the scenario files of violations go (default soak-failures)\n"
    "  --timeout     seconds a statement may run before it counts as never settling (60)\n"
    "  --shrink-max  violations to shrink (default 10); the others are listed by seed\n"
    "  --no-shrink   list violations by seed only\n"
    "  --print       print the scenario of SEED and exit\n";

struct Args {
  std::vector<uint64_t> seeds;
  soak::GenOptions gen;
  int jobs = 0;
  std::string out = "soak-failures";
  double timeout = 60;
  int shrinkMax = 10;
  bool print = false;
};

// A whole decimal number, all of `text`.
bool number(const std::string& text, uint64_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  out = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

bool parseSeeds(const std::string& text, std::vector<uint64_t>& seeds) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    const std::string piece = text.substr(pos, comma == std::string::npos ? comma : comma - pos);
    const size_t dash = piece.find('-');
    uint64_t a = 0, b = 0;
    if (dash == std::string::npos) {
      if (!number(piece, a)) return false;
      seeds.push_back(a);
    } else {
      if (!number(piece.substr(0, dash), a) || !number(piece.substr(dash + 1), b)) return false;
      if (b < a || b - a > 10000000) return false;
      for (uint64_t s = a; s <= b; ++s) seeds.push_back(s);
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return !seeds.empty();
}

bool parseArgs(int argc, char** argv, Args& a) {
  std::string seeds = "1-20";
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    auto value = [&]() -> const char* {
      return i + 1 < argc && *argv[i + 1] ? argv[++i] : nullptr;
    };
    const char* v = nullptr;
    char* end = nullptr;
    if (s == "--help" || s == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (s == "--no-shrink") {
      a.shrinkMax = 0;
    } else if (s == "--seeds" && (v = value())) {
      seeds = v;
    } else if (s == "--print" && (v = value())) {
      seeds = v;
      a.print = true;
    } else if (s == "--weeks" && (v = value())) {
      a.gen.weeks = std::strtod(v, &end);
      if (*end || !(a.gen.weeks > 0) || a.gen.weeks > 520) return false;
    } else if (s == "--schedules" && (v = value())) {
      if (std::string(v) != "yes" && std::string(v) != "no") return false;
      a.gen.schedules = std::string(v) == "yes";
    } else if (s == "--outside-radio" && (v = value())) {
      if (std::string(v) != "yes" && std::string(v) != "no") return false;
      a.gen.outsideRadio = std::string(v) == "yes";
    } else if (s == "--master-off" && (v = value())) {
      if (std::string(v) != "yes" && std::string(v) != "no") return false;
      a.gen.masterOff = std::string(v) == "yes";
    } else if (s == "--power-under-guard" && (v = value())) {
      if (std::string(v) != "yes" && std::string(v) != "no") return false;
      a.gen.powerUnderGuard = std::string(v) == "yes";
    } else if (s == "--system" && (v = value())) {
      a.gen.range = soak::parseRange(v);
      if (!a.gen.range) return false;
    } else if (s == "--jobs" && (v = value())) {
      a.jobs = static_cast<int>(std::strtol(v, &end, 10));
      if (*end || a.jobs < 1) return false;
    } else if (s == "--out" && (v = value())) {
      a.out = v;
    } else if (s == "--timeout" && (v = value())) {
      a.timeout = std::strtod(v, &end);
      if (*end || !(a.timeout > 0)) return false;
    } else if (s == "--shrink-max" && (v = value())) {
      a.shrinkMax = static_cast<int>(std::strtol(v, &end, 10));
      if (*end || a.shrinkMax < 0) return false;
    } else {
      return false;
    }
  }
  if (!parseSeeds(seeds, a.seeds)) return false;
  if (a.jobs == 0) a.jobs = std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
  return true;
}

struct Failure {
  soak::Scenario scenario;
  soak::Report report;
};

void printReport(const soak::Scenario& sc, const soak::Report& r, const std::string& file) {
  std::printf("\nseed %llu (system %s): %s: %s\n", static_cast<unsigned long long>(sc.seed),
              soak::rangeName(sc.range), soak::kindName(r.kind), r.message.c_str());
  if (!r.recent.empty()) {
    std::printf("  last timeline lines:\n");
    for (const std::string& l : r.recent) std::printf("    %s\n", l.c_str());
  }
  if (!file.empty()) std::printf("  scenario file: %s\n", file.c_str());
  std::string text = soak::scenarioFile(sc, r);
  std::printf("----\n%s----\n", text.c_str());
}

std::string writeFile(const std::string& dir, const soak::Scenario& sc, const soak::Report& r) {
  ::mkdir(dir.c_str(), 0777);
  std::string path = dir + "/" + soak::scenarioFileName(sc, r);
  std::ofstream f(path);
  f << soak::scenarioFile(sc, r);
  return f ? path : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parseArgs(argc, argv, a)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (a.print) {
    std::fputs(soak::generate(a.seeds.front(), a.gen).text().c_str(), stdout);
    return 0;
  }
  const auto began = std::chrono::steady_clock::now();
  soak::RunOptions options;
  options.timeout = a.timeout;

  std::vector<Failure> failures;
  soak::Stats total;
  std::map<soak::Range, int> perRange;
  const size_t batch = static_cast<size_t>(a.jobs) * 4;
  for (size_t from = 0; from < a.seeds.size(); from += batch) {
    std::vector<soak::Scenario> scenarios;
    for (size_t i = from; i < a.seeds.size() && i < from + batch; ++i) {
      scenarios.push_back(soak::generate(a.seeds[i], a.gen));
      ++perRange[scenarios.back().range];
    }
    std::vector<soak::Report> reports = soak::runAll(scenarios, options, a.jobs);
    int bad = 0;
    for (size_t i = 0; i < reports.size(); ++i) {
      total.add(reports[i].stats);
      if (reports[i].kind != soak::Kind::Ok) {
        ++bad;
        failures.push_back({std::move(scenarios[i]), std::move(reports[i])});
      }
    }
    std::fprintf(
        stderr, "kelvane-soak: seeds %llu-%llu: %d violation%s\n",
        static_cast<unsigned long long>(a.seeds[from]),
        static_cast<unsigned long long>(a.seeds[std::min(a.seeds.size(), from + batch) - 1]), bad,
        bad == 1 ? "" : "s");
  }

  int shrunk = 0;
  std::map<std::string, uint64_t> seen;  // shrunk statements -> first seed
  for (Failure& f : failures) {
    if (f.report.kind == soak::Kind::ScenarioError || shrunk >= a.shrinkMax) {
      // Listed only: the seed gives the scenario again, and running it alone shrinks it.
      std::printf(
          "\nseed %llu (system %s): %s: %s\n  not shrunk; run it alone: kelvane-soak --seeds %llu "
          "--system %c --weeks %g%s%s\n",
          static_cast<unsigned long long>(f.scenario.seed), soak::rangeName(f.scenario.range),
          soak::kindName(f.report.kind), f.report.message.c_str(),
          static_cast<unsigned long long>(f.scenario.seed), soak::rangeName(f.scenario.range)[0],
          a.gen.weeks,
          !a.gen.schedules   ? ""
          : *a.gen.schedules ? " --schedules yes"
                             : " --schedules no",
          !a.gen.outsideRadio   ? ""
          : *a.gen.outsideRadio ? " --outside-radio yes"
                                : " --outside-radio no");
      continue;
    }
    ++shrunk;
    std::fprintf(stderr, "kelvane-soak: shrinking seed %llu (%s, %zu statements)...\n",
                 static_cast<unsigned long long>(f.scenario.seed), soak::kindName(f.report.kind),
                 f.scenario.events.size());
    soak::Shrunk s = soak::shrink(f.scenario, f.report, options, a.jobs);
    std::fprintf(stderr, "kelvane-soak: seed %llu: %zu statements after %d runs\n",
                 static_cast<unsigned long long>(f.scenario.seed), s.scenario.events.size(),
                 s.runs);
    std::string key = std::string(soak::kindName(s.report.kind)) + "\n" + s.scenario.text();
    if (auto it = seen.find(key); it != seen.end()) {
      std::printf("\nseed %llu: the same shortest scenario as seed %llu\n",
                  static_cast<unsigned long long>(f.scenario.seed),
                  static_cast<unsigned long long>(it->second));
      continue;
    }
    seen.emplace(key, f.scenario.seed);
    printReport(s.scenario, s.report, writeFile(a.out, s.scenario, s.report));
  }

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::printf(
      "\nkelvane-soak: %zu seeds (6.x %d, 7.x %d, 8.x %d), %.3g weeks each: %lld statements, "
      "%.1f device days; lock-restore checked %lld times in %lld stretches (%lld with "
      "schedules, %lld after a forced raise that found Wi-Fi back on, %lld with the master "
      "switch off of which %lld after a removed schedule's hold); a schedule timer armed "
      "after %lld; %lld switch-backs of an outside switch-off checked for their occasion; "
      "%zu violation%s; %.1f s\n",
      a.seeds.size(), perRange[soak::Range::Pre7], perRange[soak::Range::V7],
      perRange[soak::Range::V8], a.gen.weeks, total.statements,
      static_cast<double>(total.deviceSeconds) / 86400.0, total.lockChecks, total.lockWindows,
      total.scheduleWindows, total.forcedRaiseWindows, total.masterOffWindows,
      total.masterOffRemovedWindows, total.timerChecks, total.undoChecks, failures.size(),
      failures.size() == 1 ? "" : "s", seconds);
  return failures.empty() ? 0 : 1;
}
