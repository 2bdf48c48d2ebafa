// The short soak that CI runs, and the soak's own parts: the generator, delta debugging, the
// child runner with its watchdog, and a planted violation found, shrunk and replayed with
// kelvane-sim.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "host/deviceroot.h"
#include "sim/springboard/scenario.h"
#include "tests/soak/generator.h"
#include "tests/soak/output.h"
#include "tests/soak/runner.h"
#include "tests/soak/shrink.h"

namespace soak {
namespace {

int jobs() {
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

// The short soak's size, a few seconds of processor time in each build: the sanitizer builds
// run many times slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kSeeds = 2;
constexpr double kWeeks = 0.3;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSeeds = 2;
constexpr double kWeeks = 0.6;
#else
constexpr int kSeeds = 10;
constexpr double kWeeks = 2;
#endif

// ---- The short soak ----

struct RangeCase {
  Range range;
  uint64_t firstSeed;
};
void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << "system " << rangeName(c.range) << ", seeds from " << c.firstSeed;
}

class ShortSoak : public testing::TestWithParam<RangeCase> {};

TEST_P(ShortSoak, EveryInvariantHoldsAfterEveryStatement) {
  GenOptions gen;
  gen.range = GetParam().range;
  gen.weeks = kWeeks;
  std::vector<Scenario> scenarios;
  for (int i = 0; i < kSeeds; ++i) {
    // The first has schedules, so that the timer invariant has timers to count; the others
    // none, so that the lock-restore invariant applies.
    gen.schedules = i == 0;
    scenarios.push_back(generate(GetParam().firstSeed + static_cast<uint64_t>(i), gen));
  }
  std::vector<Report> reports = runAll(scenarios, RunOptions{}, jobs());
  Stats total;
  for (size_t i = 0; i < reports.size(); ++i) {
    total.add(reports[i].stats);
    if (reports[i].kind == Kind::Ok) continue;
    // What to read and run: the shortest scenario that shows it.
    Shrunk s = shrink(scenarios[i], reports[i], RunOptions{}, jobs());
    ADD_FAILURE() << "seed " << scenarios[i].seed << ": " << reports[i].message
                  << "\nthe whole scenario: kelvane-soak --seeds " << scenarios[i].seed
                  << " --system " << rangeName(GetParam().range)[0] << " --weeks " << kWeeks
                  << " --schedules " << (i == 0 ? "yes" : "no") << "\nthe shortest:\n"
                  << scenarioFile(s.scenario, s.report);
  }
  // The soak means something only when its checks ran: every statement of a week, the
  // lock-restore invariant in many unlocked stretches, and schedule timers armed.
  if (HasFailure()) return;  // a violation ends its run early
  EXPECT_GE(total.deviceSeconds, static_cast<long long>(kSeeds * kWeeks * 7 * 86400));
  EXPECT_GT(total.lockWindows, static_cast<long long>(kSeeds * kWeeks * 3));
  EXPECT_GT(total.timerChecks, 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, ShortSoak,
                         testing::Values(RangeCase{Range::Pre7, 1}, RangeCase{Range::V7, 1},
                                         RangeCase{Range::V8, 1}),
                         [](const testing::TestParamInfo<RangeCase>& info) {
                           return std::string("system") + rangeName(info.param.range)[0];
                         });

// ---- The generator ----

TEST(Generator, ScenariosAreValidFilesOfTheirRangeAndRepeatBySeed) {
  std::set<std::string> texts;
  GenOptions gen;
  gen.weeks = 0.25;
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    Scenario sc = generate(seed, gen);
    EXPECT_EQ(sc.range, static_cast<Range>(seed % 3));
    ASSERT_FALSE(sc.setup.empty());
    EXPECT_EQ(rangeOfVersion(sc.setup.front().substr(7)), sc.range) << sc.setup.front();
    EXPECT_EQ(sc.setup.back(), "boot");
    scn::Script script;
    std::vector<scn::Error> errors;
    EXPECT_TRUE(scn::parseScript(sc.text(), script, errors))
        << "seed " << seed << ": line " << (errors.empty() ? 0 : errors[0].line) << ": "
        << (errors.empty() ? "" : errors[0].text);
    // Every time mark stands alone and moves time on.
    for (const std::string& line : sc.events) {
      if (line[0] == '+') {
        EXPECT_GT(markSeconds(line).value_or(0), 0) << line;
      }
    }
    EXPECT_EQ(generate(seed, gen).text(), sc.text());
    texts.insert(sc.text());
  }
  EXPECT_EQ(texts.size(), 30u);
}

TEST(Generator, WeeksSetTheDeviceTime) {
  for (double weeks : {0.5, 2.0}) {
    GenOptions gen;
    gen.weeks = weeks;
    long long total = 0;
    for (const std::string& line : generate(7, gen).events) total += markSeconds(line).value_or(0);
    EXPECT_GE(total, static_cast<long long>(weeks * 7 * 86400));
    EXPECT_LT(total, static_cast<long long>(weeks * 7 * 86400) + 2 * 86400);
  }
}

// ---- Delta debugging ----

struct DdminCase {
  const char* name;
  size_t size;
  std::function<bool(const std::vector<size_t>&)> fails;
  std::vector<size_t> expected;
};

TEST(Ddmin, FindsAOneMinimalFailingSublist) {
  auto has = [](const std::vector<size_t>& v, size_t x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  const DdminCase cases[] = {
      {"one item", 100, [&](const auto& v) { return has(v, 42); }, {42}},
      {"two far apart", 300, [&](const auto& v) { return has(v, 3) && has(v, 250); }, {3, 250}},
      {"three in a row",
       64,
       [&](const auto& v) { return has(v, 31) && has(v, 32) && has(v, 33); },
       {31, 32, 33}},
      // Order matters to scenarios: the first of two items must come before the second.
      {"ordered pair",
       50,
       [&](const auto& v) {
         auto a = std::find(v.begin(), v.end(), 10), b = std::find(v.begin(), v.end(), 40);
         return a != v.end() && b != v.end() && a < b;
       },
       {10, 40}},
      // Either of two causes: one of them is kept, whole.
      {"either cause",
       80,
       [&](const auto& v) { return has(v, 5) || (has(v, 60) && has(v, 70)); },
       {5}},
  };
  for (const DdminCase& c : cases) {
    std::vector<size_t> all(c.size);
    for (size_t i = 0; i < c.size; ++i) all[i] = i;
    int tests = 0;
    std::vector<size_t> found = ddmin(all, [&](const std::vector<std::vector<size_t>>& batch) {
      std::vector<bool> out;
      for (const auto& cand : batch) out.push_back(c.fails(cand));
      tests += static_cast<int>(batch.size());
      return out;
    });
    EXPECT_EQ(found, c.expected) << c.name;
    EXPECT_TRUE(c.fails(found)) << c.name;
    for (size_t i = 0; i < found.size(); ++i) {
      std::vector<size_t> less = found;
      less.erase(less.begin() + static_cast<long>(i));
      EXPECT_FALSE(c.fails(less)) << c.name << ": not minimal without " << found[i];
    }
    EXPECT_LT(tests, 400) << c.name;
  }
}

// ---- The child runner ----

TEST(Runner, ReportsWhatBecameOfEachChild) {
  std::vector<ChildOutcome> outcomes =
      runChildren(4, 4, 0.5, [](size_t i, int fd, Progress* progress) -> int {
        progress->index.store(static_cast<int>(i) + 6);
        switch (i) {
          case 0: {
            const char text[] = "kind ok\nend\n";
            (void)!::write(fd, text, sizeof text - 1);
            return 0;
          }
          case 1:
            std::fputs("something went wrong\n", stderr);
            return 3;
          case 2:
            ::raise(SIGABRT);
            return 0;
          default:
            for (;;) ::pause();  // stops making progress: the watchdog ends it
        }
      });
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0].status, 0);
  EXPECT_EQ(outcomes[0].out, "kind ok\nend\n");
  EXPECT_EQ(outcomes[1].status, 3);
  EXPECT_EQ(outcomes[1].err, "something went wrong\n");
  EXPECT_EQ(outcomes[2].status, 128 + SIGABRT);
  EXPECT_TRUE(outcomes[3].timedOut);
  EXPECT_EQ(outcomes[3].progress, 9);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(outcomes[i].timedOut) << i;
}

TEST(Runner, AChildThatDidNotReportIsAViolationAtItsStatement) {
  Scenario sc;
  sc.setup = {"system 8.1", "boot"};
  sc.events = {"lock", "+5s", "unlock", "+1m"};
  struct Case {
    ChildOutcome outcome;
    Kind kind;
  };
  ChildOutcome hung;
  hung.timedOut = true;
  hung.progress = 2;
  ChildOutcome tsan;
  tsan.status = 66;
  tsan.err = "WARNING: ThreadSanitizer: data race (pid=1)\n";
  tsan.progress = 1;
  ChildOutcome asan;
  asan.status = 128 + SIGABRT;
  asan.err = "==1==ERROR: AddressSanitizer: heap-use-after-free\n";
  asan.progress = 0;
  ChildOutcome crashed;
  crashed.status = 128 + SIGSEGV;
  crashed.progress = 3;
  ChildOutcome silent;  // exited 0 without a report
  silent.progress = 3;
  ChildOutcome reportedOk;  // finished, but a sanitizer wrote a report and let it go on
  reportedOk.out = "kind ok\nindex 3\nend\n";
  reportedOk.err = "WARNING: ThreadSanitizer: data race (pid=1)\n";
  reportedOk.progress = 3;
  for (const Case& c :
       {Case{hung, Kind::Settle}, Case{tsan, Kind::Sanitizer}, Case{asan, Kind::Sanitizer},
        Case{crashed, Kind::Crash}, Case{silent, Kind::Crash}, Case{reportedOk, Kind::Sanitizer}}) {
    Report r = reportOf(sc, c.outcome);
    EXPECT_EQ(r.kind, c.kind) << r.message;
    EXPECT_EQ(r.index, c.outcome.progress);
    // The statements up to the one it was running, after the setup.
    ASSERT_EQ(r.executed.size(), sc.setup.size() + static_cast<size_t>(c.outcome.progress) + 1);
    EXPECT_EQ(r.executed.back(), sc.events[static_cast<size_t>(c.outcome.progress)]);
  }
}

#if defined(__SANITIZE_ADDRESS__)
volatile int gShared;  // read after free on purpose below
#endif

// A sanitizer report in a child is a violation, whether the sanitizer ends the child or
// lets it go on (then the report hook counts it).
TEST(Runner, SanitizerReportsAreSeen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::vector<ChildOutcome> outcomes = runChildren(1, 1, 30, [](size_t, int, Progress*) -> int {
#if defined(__SANITIZE_THREAD__)
    // A mutex unlocked that nobody holds: reported every time (a data race is seen only
    // when the two accesses meet in the sanitizer's history, which a loaded machine defeats).
    static pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    ::pthread_mutex_unlock(&m);
#else
    int* volatile p = new int[4];
    delete[] p;
    gShared = p[1];
#endif
    return sanitizerReports() > 0 ? 7 : 0;
  });
  Scenario sc;
  sc.setup = {"system 8.1", "boot"};
  ChildOutcome o = outcomes[0];
  if (o.status == 7) {
    SUCCEED() << "counted by the report hook";
  } else {
    EXPECT_EQ(reportOf(sc, o).kind, Kind::Sanitizer) << o.status << ": " << o.err;
  }
#else
  GTEST_SKIP() << "a build without sanitizers";
#endif
}

// ---- A planted violation, end to end ----

// A radio change from outside is not the hook library's doing, so the lock-restore
// invariant leaves it out; checked after it anyway, it stands for a fault: the soak finds
// it, shrinks the long scenario around it to the two statements that matter, and the
// scenario file fails under kelvane-sim.
TEST(Soak, FindsShrinksAndWritesAPlantedViolation) {
  Scenario sc;
  sc.seed = 99;
  sc.range = Range::V8;
  sc.setup = {"system 8.1", "zone Europe/Paris",      "app com.example.maps state=2",
              "ac on",      "prefs lockEnabled=true", "prefs delayTime=10",
              "boot"};
  // A day of things that do not touch the radio for long, with the outside change in the
  // middle of it.
  for (int i = 0; i < 5; ++i) {
    sc.events.insert(sc.events.end(), {"+7m", "lock", "+20s", "unlock", "+3m", "ac off", "+1h",
                                       "app com.example.maps state=3", "+2m", "ac on"});
    if (i == 3) sc.events.insert(sc.events.end(), {"+1m", "radio data=off", "+10m"});
  }

  RunOptions planted;
  planted.check.checkAfterOutsideRadio = true;
  Report first = runOne(sc, planted);
  ASSERT_EQ(first.kind, Kind::LockRestore) << first.message;
  EXPECT_EQ(runOne(sc, RunOptions{}).kind, Kind::Ok) << "outside changes are left out";

  Shrunk s = shrink(sc, first, planted, jobs());
  EXPECT_EQ(s.report.kind, Kind::LockRestore);
  EXPECT_LT(s.runs, 120);
  EXPECT_EQ(s.scenario.setup,
            (std::vector<std::string>{"system 8.1", "prefs lockEnabled=true", "boot"}));
  // The outside change, and 301 s of the stretch before or after it.
  std::vector<std::string> events = s.scenario.events;
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events, (std::vector<std::string>{"+5m1s", "radio data=off"}));

  const std::string text = scenarioFile(s.scenario, s.report);
  EXPECT_NE(text.find("seed 99"), std::string::npos) << text;
  EXPECT_NE(text.find("\nexpect radio data=on\n"), std::string::npos) << text;
  const std::string dir = sim::makeTemporaryRoot();
  ASSERT_FALSE(dir.empty());
  const std::string file = dir + "/" + scenarioFileName(s.scenario, s.report);
  std::ofstream(file) << text;
  const std::string command = std::string(KELVANE_SIM) + " " + file + " > " + dir + "/out.txt";
  int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  std::ifstream in(dir + "/out.txt");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(out.find("expect FAILED radio data=on: max=4G data=off"), std::string::npos) << out;
  sim::removeTree(dir);
}

}  // namespace
}  // namespace soak
