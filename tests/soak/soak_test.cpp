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
#include "tests/soak/oracles.h"
#include "tests/soak/output.h"
#include "tests/soak/runner.h"
#include "tests/soak/shrink.h"

namespace soak {
namespace {

int jobs() {
  return static_cast<int>(std::max(2u, std::thread::hardware_concurrency()));
}

// The short soak's size, a few seconds of processor time in each build: the sanitizer builds
// run many times slower. Three seeds at least: one with schedules, one with radio changes
// from outside and one with neither.
#if defined(__SANITIZE_THREAD__)
constexpr int kSeeds = 3;
constexpr double kWeeks = 0.3;
constexpr bool kSanitized = true;
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kSeeds = 3;
constexpr double kWeeks = 0.6;
constexpr bool kSanitized = true;
#else
constexpr int kSeeds = 10;
constexpr double kWeeks = 2;
constexpr bool kSanitized = false;
#endif

// ---- The short soak ----

bool outsideRadio(int i) {
  return i % 5 == 2;
}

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
    // The first has schedules, so that the timer invariant has timers to count and the
    // restore invariant schedules to wait for; every fifth from the third radio changes from
    // outside, so that the user-undone invariant has switch-offs to follow; the others
    // neither.
    gen.schedules = i == 0;
    gen.outsideRadio = outsideRadio(i);
    scenarios.push_back(generate(GetParam().firstSeed + static_cast<uint64_t>(i), gen));
  }
  // One more with the master switch off from boot on, schedules, and Wi-Fi switched off and
  // on again under guard holds, so that the restore invariant checks the give-backs that no
  // evaluation makes.
  GenOptions extra = gen;
  extra.schedules = true;
  extra.outsideRadio = false;
  extra.masterOff = true;
  extra.powerUnderGuard = true;
  scenarios.push_back(generate(GetParam().firstSeed + static_cast<uint64_t>(kSeeds), extra));
  std::vector<Report> reports = runAll(scenarios, RunOptions{}, jobs());
  Stats total;
  for (size_t i = 0; i < reports.size(); ++i) {
    total.add(reports[i].stats);
    if (reports[i].kind == Kind::Ok) continue;
    // What to read and run: the shortest scenario that shows it.
    Shrunk s = shrink(scenarios[i], reports[i], RunOptions{}, jobs());
    const bool last = i == static_cast<size_t>(kSeeds);
    ADD_FAILURE() << "seed " << scenarios[i].seed << ": " << reports[i].message
                  << "\nthe whole scenario: kelvane-soak --seeds " << scenarios[i].seed
                  << " --system " << rangeName(GetParam().range)[0] << " --weeks " << kWeeks
                  << " --schedules " << (i == 0 || last ? "yes" : "no") << " --outside-radio "
                  << (!last && outsideRadio(static_cast<int>(i)) ? "yes" : "no")
                  << (last ? " --master-off yes --power-under-guard yes" : "")
                  << "\nthe shortest:\n"
                  << scenarioFile(s.scenario, s.report);
  }
  // The soak means something only when its checks ran: every statement of a week, the
  // lock-restore invariant in many unlocked stretches, some of them with schedules, schedule
  // timers armed, and switch-offs from outside switched back on.
  if (HasFailure()) return;  // a violation ends its run early
  EXPECT_GE(total.deviceSeconds, static_cast<long long>(kSeeds * kWeeks * 7 * 86400));
  // The scenarios with radio changes from outside have no stretches.
  int withStretches = 0;
  for (int i = 0; i < kSeeds; ++i) withStretches += outsideRadio(i) ? 0 : 1;
  EXPECT_GT(total.lockWindows, static_cast<long long>(withStretches * kWeeks * 3));
  EXPECT_GT(total.scheduleWindows, 0);
  EXPECT_GT(total.masterOffWindows, 0);
  EXPECT_GT(total.timerChecks, 0);
  // A switch-off from outside that the hook library switches back on is rare: only the plain
  // build's weeks are sure to meet one.
  if (!kSanitized) {
    EXPECT_GT(total.undoChecks, 0);
  }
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

// ---- The models of the invariants ----

// A thread other than the test's, for lines a worker writes.
std::thread::id workerId() {
  static const std::thread::id id = [] {
    std::thread::id out;
    std::thread t([&out] { out = std::this_thread::get_id(); });
    t.join();
    return out;
  }();
  return id;
}

TimelineLine T(const char* text, bool worker = false) {
  return {worker ? workerId() : std::this_thread::get_id(), "trace", text};
}
TimelineLine R(const char* text, bool worker = false) {
  return {worker ? workerId() : std::this_thread::get_id(), "radio", text};
}

const ct::RadioState kRaised{ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, true};
const ct::RadioState kLowered{ct::Rate::R2G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, false};

scn::Radio dataOff() {
  scn::Radio r;
  r.data = false;
  return r;
}
scn::Radio dataOn() {
  scn::Radio r;
  r.data = true;
  return r;
}

// Each case: the statements of a timeline, and whether the last switch-back undoes the user.
TEST(UserSwitchOffs, AllowSwitchBacksOnlyAtTheirOccasions) {
  const UserSwitchOffs::State unlocked;
  UserSwitchOffs::State locked;
  locked.locked = true;
  struct Case {
    const char* name;
    std::function<std::optional<Undone>(UserSwitchOffs&)> run;
    bool undone;
    bool checked = true;  // the switch-back met an outside switch-off
  } cases[] = {
      {"an evaluation with no Wi-Fi loss before it",
       [&](UserSwitchOffs& u) {
         u.userRadio(dataOff(), kRaised, "t");
         return u.lines({T("Kelvane: Connection Lost"), T("Kelvane: SpringBoard KelvIt"),
                         R("data off -> on"), R("max 4G -> 4G")},
                        unlocked);
       },
       true},
      {"the evaluation after a Wi-Fi loss",
       [&](UserSwitchOffs& u) {
         u.userRadio(dataOff(), kRaised, "t");
         u.connection(true, false, true);
         return u.lines({T("Kelvane: SpringBoard KelvIt"), R("data off -> on")}, unlocked);
       },
       false},
      {"a second evaluation after the loss's own",
       [&](UserSwitchOffs& u) {
         u.connection(true, false, true);
         u.lines({T("Kelvane: SpringBoard KelvIt"), R("data off -> on")}, unlocked);
         u.userRadio(dataOff(), kRaised, "t");
         return u.lines({T("Kelvane: SpringBoard KelvIt"), R("data off -> on")}, unlocked);
       },
       true},
      {"the retry of a refused evaluation after the loss",
       [&](UserSwitchOffs& u) {
         u.connection(true, false, true);
         u.lines({T("Kelvane: SpringBoard KelvIt"), T("Kelvane: SpringBoard Cant Change")},
                 unlocked);
         u.userRadio(dataOff(), kRaised, "t");
         return u.lines({T("Kelvane: SpringBoard KelvIt"), R("data off -> on")}, unlocked);
       },
       false},
      {"the evaluation after a Wi-Fi loss, after the first one that only consumed itself",
       [&](UserSwitchOffs& u) {
         u.connection(true, false, true);
         u.lines({T("Kelvane: Connection Lost"), T("Kelvane: SpringBoard KelvIt")}, unlocked);
         u.userRadio(dataOff(), kRaised, "t");
         return u.lines({T("Kelvane: SpringBoard KelvIt"), R("data off -> on")}, unlocked);
       },
       false},
      {"the retry of a forced raise's give-back that found Wi-Fi back on",
       [&](UserSwitchOffs& u) {
         u.userRadio(dataOff(), kRaised, "t");
         u.lines({T("Kelvane: turnOnLate"), T("Kelvane: SpringBoard Cant Change")}, unlocked);
         return u.lines({T("Kelvane: SpringBoard KelvIt"), R("data off -> on")}, unlocked);
       },
       false},
      {"an evaluation after a forced raise that gave back",
       [&](UserSwitchOffs& u) {
         u.lines({T("Kelvane: turnOnLate"), R("max 4G -> 4G"), R("data on -> on")}, unlocked);
         u.userRadio(dataOff(), kRaised, "t");
         return u.lines({T("Kelvane: SpringBoard KelvIt"), R("data off -> on")}, unlocked);
       },
       true},
      {"a forced raise that found Wi-Fi back on while locked, given back by the unlock",
       [&](UserSwitchOffs& u) {
         u.userRadio(dataOff(), kRaised, "t");
         u.lines({T("Kelvane: turnOnLate")}, locked);
         return u.lines({T("Kelvane: reverting Kelver", true), R("data off -> on", true)},
                        unlocked);
       },
       false},
      {"Wi-Fi switched off",
       [&](UserSwitchOffs& u) {
         u.userRadio(dataOff(), kRaised, "t");
         u.connection(false, false, false);
         return u.lines({T("Kelvane: Power State Changed"), T("Kelvane: PowerState normal"),
                         R("max 4G -> 4G"), R("data off -> on")},
                        unlocked);
       },
       false},
      {"an unlock for what the lock lowered",
       [&](UserSwitchOffs& u) {
         u.lines({T("Kelvane: SBDeviceLock kelvIt"), R("data on -> off")}, locked);
         u.userRadio(dataOn(), kLowered, "t");
         u.userRadio(dataOff(), kRaised, "t");
         return u.lines({T("Kelvane: unlocked"), T("Kelvane: reverting Kelver", true),
                         T("Kelvane: Connection Reached"), R("data off -> on", true)},
                        unlocked);
       },
       false},
      {"an unlock for what a full raise gave back",
       [&](UserSwitchOffs& u) {
         u.lines({T("Kelvane: SBAwayController kelvIt"), R("data on -> off"), R("max 4G -> 2G")},
                 locked);
         u.connection(true, false, true);
         u.lines({T("Kelvane: SpringBoard KelvIt"), R("max 2G -> 4G"), R("data off -> on")},
                 unlocked);
         u.userRadio(dataOff(), kRaised, "t");
         u.lines({T("Kelvane: SBAwayController kelvIt"), R("max 4G -> 2G")}, locked);
         return u.lines({T("Kelvane: reverting Kelver", true), R("max 2G -> 4G", true),
                         R("data off -> on", true)},
                        unlocked);
       },
       true},
      {"a switch-back on the main thread while a worker restores",
       [&](UserSwitchOffs& u) {
         u.lines({T("Kelvane: SBDeviceLock kelvIt"), R("data on -> off")}, locked);
         u.userRadio(dataOn(), kLowered, "t");
         u.userRadio(dataOff(), kRaised, "t");
         return u.lines({T("Kelvane: reverting Kelver", true), T("Kelvane: SpringBoard KelvIt"),
                         R("data off -> on")},
                        unlocked);
       },
       true},
      {"a hold passed to the lock, given back by the unlock",
       [&](UserSwitchOffs& u) {
         u.userRadio(dataOff(), kRaised, "t");
         u.lines({T("Loading Kelvane Dict: {}"), T("Kelvane: schedule hold passed to the lock")},
                 locked);
         return u.lines({T("Kelvane: reverting Kelver", true), R("data off -> on", true)},
                        unlocked);
       },
       false},
      {"a schedule's on time",
       [&](UserSwitchOffs& u) {
         u.userRadio(dataOff(), kRaised, "t");
         return u.lines({T("Kelvane: schedule onTime"), R("data off -> on")}, unlocked);
       },
       false},
      {"a lowering to a custom minimum above the user's rate",
       [&](UserSwitchOffs& u) {
         scn::Radio r;
         r.max = ct::Rate::R2G;
         u.userRadio(r, kRaised, "t");
         u.connection(false, true, true);
         return u.lines({T("Kelvane: SpringBoard KelvIt"),
                         {std::this_thread::get_id(), "log", "Kelvane - Using Custom Min"},
                         R("max 2G -> 3G")},
                        unlocked);
       },
       false, false},
  };
  for (const Case& c : cases) {
    UserSwitchOffs u;
    std::optional<Undone> undone = c.run(u);
    EXPECT_EQ(undone.has_value(), c.undone) << c.name << (undone ? ": " + undone->message : "");
    EXPECT_EQ(u.checks(), c.checked ? 1 : 0) << c.name;
  }
}

TEST(ScheduleHolds, HoldWhileAFiredRecordIsStored) {
  auto add = [](const char* on, const char* off) {
    scn::ScheduleAdd a;
    a.on = on;
    a.off = off;
    a.days = std::vector<std::string>{"M"};
    return scn::Action{a};
  };
  struct Case {
    const char* name;
    std::vector<scn::Action> before;
    int firedAt;  // minute of the day of the off event
    std::vector<scn::Action> after;
    bool holding;
  } cases[] = {
      {"fired and stored", {add("18:00", "12:01")}, 721, {}, true},
      {"deleted", {add("18:00", "12:01")}, 721, {scn::ScheduleDelete{0}}, false},
      {"cleared", {add("18:00", "12:01")}, 721, {scn::ScheduleClear{}}, false},
      {"its on time changed",
       {add("18:00", "12:01")},
       721,
       {scn::ScheduleDelete{0}, add("18:30", "12:01")},
       false},
      {"another with the same off time kept",
       {add("18:00", "12:01"), add("19:00", "12:01")},
       721,
       {scn::ScheduleDelete{0}},
       true},
      {"another with a later off time kept",
       {add("18:00", "12:01"), add("19:00", "14:00")},
       721,
       {scn::ScheduleDelete{0}},
       false},
      {"a time that fell into a gap", {add("18:00", "02:30")}, 180, {}, true},
  };
  for (const Case& c : cases) {
    ScheduleHolds h;
    for (const scn::Action& a : c.before) h.observe(a);
    h.fired(true, c.firedAt);
    for (const scn::Action& a : c.after) h.observe(a);
    EXPECT_EQ(h.holding(), c.holding) << c.name;
    h.fired(false, 0);
    EXPECT_FALSE(h.holding()) << c.name << ": an on event ends every hold";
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

// Runs kelvane-sim on the scenario file `text` of a violation; answers its exit status (as
// std::system gives it) and its standard output.
std::pair<int, std::string> replay(const Scenario& sc, const Report& r, const std::string& text) {
  const std::string dir = host::makeTemporaryRoot();
  if (dir.empty()) return {-1, "no temporary folder"};
  const std::string file = dir + "/" + scenarioFileName(sc, r);
  std::ofstream(file) << text;
  const std::string command = std::string(KELVANE_SIM) + " " + file + " > " + dir + "/out.txt";
  const int status = std::system(command.c_str());
  std::ifstream in(dir + "/out.txt");
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  host::removeTree(dir);
  return {status, out};
}

// The two give-backs the lock-restore invariant waits for no evaluation to make: a forced
// raise that finds Wi-Fi back on, off any network, and a removed schedule's hold with the
// master switch off. Each stretch after them is checked, and counted as its kind.
TEST(Soak, ChecksTheStretchAfterEachGiveBack) {
  struct Case {
    const char* name;
    std::vector<std::string> setup, events;
    long long Stats::*kind;
  } cases[] = {
      {.name = "a forced raise that found Wi-Fi back on",
       .setup = {"system 8.1", "prefs lockEnabled=true", "boot"},
       .events = {"wifi join", "wifi leave", "wifi join", "call active", "wifi off", "+5s",
                  "wifi on", "+15s", "call none", "+6m"},
       .kind = &Stats::forcedRaiseWindows},
      {.name = "a removed schedule's hold with the master switch off",
       .setup = {"system 8.1", "prefs Enabled=false", "start 2026-01-05T12:00",
                 "schedule add on=18:00 off=12:01 days=M", "boot"},
       .events = {"+1m", "+1m", "wifi join", "+1m", "schedule clear", "+1m", "wifi leave", "+6m"},
       .kind = &Stats::masterOffRemovedWindows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario sc;
    sc.range = Range::V8;
    sc.setup = c.setup;
    sc.events = c.events;
    Report r = runOne(sc, RunOptions{});
    EXPECT_EQ(r.kind, Kind::Ok) << r.message;
    EXPECT_GT(r.stats.lockChecks, 0);
    EXPECT_EQ(r.stats.*c.kind, 1);
  }
}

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
  auto [status, out] = replay(s.scenario, s.report, text);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(out.find("expect FAILED radio data=on: max=4G data=off"), std::string::npos) << out;
}

// Counted as undoing the user, the Wi-Fi power reaction's raise stands for a fault of the
// other invariant: the soak finds data switched off from outside switched back on, shrinks
// the scenario to the two statements that matter, and the scenario file fails under
// kelvane-sim.
TEST(Soak, FindsShrinksAndWritesAPlantedUndoOfTheUser) {
#if defined(__SANITIZE_THREAD__)
  // Each of the shrinker's runs boots a device in a child, which the thread sanitizer makes
  // slow; the test above shrinks under it, and this one runs in the other builds.
  GTEST_SKIP() << "shrinking is slow under the thread sanitizer";
#endif
  Scenario sc;
  sc.seed = 98;
  sc.range = Range::V8;
  sc.setup = {
      "system 8.1", "zone Europe/Paris", "ac on", "prefs lockEnabled=true", "prefs delayTime=10",
      "boot"};
  for (int i = 0; i < 4; ++i) {
    sc.events.insert(sc.events.end(),
                     {"+7m", "lock", "+20s", "unlock", "+3m", "ac off", "+1h", "ac on"});
    if (i == 1) sc.events.insert(sc.events.end(), {"+1m", "radio data=off", "+10m"});
    if (i == 2) sc.events.insert(sc.events.end(), {"+1m", "wifi off", "+1m", "wifi on"});
  }

  RunOptions planted;
  planted.check.powerRaiseUndoes = true;
  Report first = runOne(sc, planted);
  ASSERT_EQ(first.kind, Kind::UserUndone) << first.message;
  EXPECT_EQ(runOne(sc, RunOptions{}).kind, Kind::Ok) << "the power reaction may raise";

  Shrunk s = shrink(sc, first, planted, jobs());
  EXPECT_EQ(s.report.kind, Kind::UserUndone);
  EXPECT_EQ(s.scenario.setup, (std::vector<std::string>{"system 8.1", "boot"}));
  EXPECT_EQ(s.scenario.events, (std::vector<std::string>{"radio data=off", "wifi off"}));

  const std::string text = scenarioFile(s.scenario, s.report);
  EXPECT_NE(text.find("user-undone"), std::string::npos) << text;
  EXPECT_NE(text.find("\nexpect radio data=off\n"), std::string::npos) << text;
  auto [status, out] = replay(s.scenario, s.report, text);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_NE(out.find("expect FAILED radio data=off: max=4G data=on"), std::string::npos) << out;
}

}  // namespace
}  // namespace soak
