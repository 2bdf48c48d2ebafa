// kelvane-sim with the hook library: the summary before each closing line, the output
// options, the energy estimate against the run without the saver, and the reasons the
// library gives on the timeline.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "host/deviceroot.h"

namespace {

// What one run of the program left behind: its exit status, its standard output cut into lines and
// its error text. The status stays at -1 until the sim helper fills it. Tests compare single lines
// by index, pick them by prefix with starting, or search the joined text with has.
struct Result {
  int status = -1;
  std::vector<std::string> lines;  // standard output
  std::string err;

  std::string out() const {
    std::string s;
    // Every line gets its newline back, so a text passed to has can end in "\n" and so pin the end
    // of a line.
    for (const std::string& l : lines) s += l + "\n";
    return s;
  }
  bool has(const std::string& text) const { return out().find(text) != std::string::npos; }
  std::vector<std::string> starting(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const std::string& l : lines) {
      // Searching backwards from position 0 can match only at the very start, which makes this a
      // test for a prefix.
      if (l.rfind(prefix, 0) == 0) found.push_back(l);
    }
    return found;
  }
};

// A file that cannot be opened gives an empty string and no error, so a run that left no output
// shows up in the checks on its lines.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each test gets a new directory for its scenarios, its reports and the captured output, and loses
// it at the end. Scenario paths are therefore absolute, and the program prints them in this form
// in its closing lines.
class Run : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = host::makeTemporaryRoot(); }
  void TearDown() override { host::removeTree(dir_); }

  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the text is on disk before a
    // child process reads it. Using a name again replaces the file, as the loop over case.scn
    // does.
    std::ofstream(path) << text;
    return path;
  }

  // Runs kelvane-sim with `args` (on the build's stage) and collects what it printed.
  Result sim(std::vector<std::string> args) {
    // Output goes to files and not to pipes: the parent reads only after the child has ended, and
    // a full pipe would leave both waiting.
    const std::string out = dir_ + "/stdout", err = dir_ + "/stderr";
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // An empty standard input, so the program can never wait for the terminal.
      int in = open("/dev/null", O_RDONLY);
      dup2(o, 1);
      dup2(e, 2);
      dup2(in, 0);
      // The argument list points into exe and args, and both must live until execv. The arguments
      // are taken by value because execv wants pointers to writable characters.
      std::vector<char*> argv;
      std::string exe = KELVANE_SIM;
      argv.push_back(exe.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only if the program could not be started. _exit leaves at once, without flushing
      // output buffers copied from the test process, and 127 differs from the statuses 0, 1 and 2
      // that the tests expect.
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    // A run ended by a signal becomes 128 plus its number, as shells do it, so a crash is not
    // taken for an ordinary exit: signal 6 gives 134.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::istringstream lines(slurp(out));
    for (std::string l; std::getline(lines, l);) r.lines.push_back(l);
    r.err = slurp(err);
    return r;
  }

  std::string dir_;
};

// Two expectations, both met: the radio is lowered once the 10 s delay is over and raised again at
// the unlock half an hour later. The run lasts 1,810 s.
constexpr const char* kLockCycle =
    "prefs lockEnabled=true delayTime=10\n"
    "boot\n"
    "lock\n"
    "+10s expect radio max=2G data=off\n"
    "+30m unlock\n"
    "expect radio max=4G data=on\n";

TEST_F(Run, SummaryComesJustBeforeEachClosingLine) {
  std::string a = file("a.scn", kLockCycle);
  std::string b = file("b.scn", "boot\n+1h\nexpect radio max=2G\n+1m expect radio data=on\n");
  Result r = sim({a, b});
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines.back(), "expectations: 3 passed, 1 failed");
  // Each file: its timeline, its summary (run line first), then its own closing line.
  for (const std::string& name : {a, b}) {
    auto closing = std::find(
        r.lines.begin(), r.lines.end(),
        name + ": expectations: " + (name == a ? "2 passed, 0 failed" : "1 passed, 1 failed"));
    ASSERT_NE(closing, r.lines.end()) << r.out();
    const std::vector<std::string> topics = {"run",  "radio",        "wifi",      "switches",
                                             "held", "expectations", "disruption"};
    ASSERT_GE(closing - r.lines.begin(), 7);
    for (size_t i = 0; i < topics.size(); ++i) {
      EXPECT_EQ((closing - 7 + static_cast<long>(i))->rfind("summary " + topics[i] + ": ", 0), 0u)
          << *(closing - 7 + static_cast<long>(i));
    }
    EXPECT_EQ((closing - 7)->rfind("summary run: " + name + ", 2026-01-05 12:00:00 to ", 0), 0u);
  }
  // The failure is named by its place.
  EXPECT_TRUE(r.has("summary expectations: 1 passed, 1 failed at " + b + ":3\n")) << r.out();
  EXPECT_TRUE(r.has("summary radio: 4G data on 1h1m (100.0%)\n")) << r.out();
  EXPECT_TRUE(r.has("summary radio: 2G data off 30m (99.4%); 4G data on 10s (0.6%)")) << r.out();
}

TEST_F(Run, OutputOptions) {
  std::string f = file("f.scn", kLockCycle);
  Result only = sim({"--summary-only", f});
  EXPECT_EQ(only.status, 0) << only.err;
  ASSERT_EQ(only.lines.size(), 8u) << only.out();
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(only.lines[i].rfind("summary ", 0), 0u) << only.lines[i];
  EXPECT_EQ(only.lines[7], "expectations: 2 passed, 0 failed");

  Result plain = sim({"--plain", f});
  EXPECT_EQ(plain.status, 0) << plain.err;
  EXPECT_TRUE(plain.starting("summary ").empty()) << plain.out();
  EXPECT_FALSE(plain.has(" (lock after 10 s)")) << plain.out();
  EXPECT_TRUE(plain.has(" radio max 4G -> 2G\n")) << plain.out();

  const std::string json = dir_ + "/t.jsonl", html = dir_ + "/t.html";
  Result full = sim({"--json", json, "--report", html, f});
  EXPECT_EQ(full.status, 0) << full.err;
  // One JSON object per timeline line, in the same order and with the same text, then the
  // summary record.
  std::vector<std::string> timeline;
  for (const std::string& l : full.lines) {
    if (l.size() > 20 && l[4] == '-' && l[10] == ' ') timeline.push_back(l);
  }
  std::istringstream in(slurp(json));
  size_t n = 0;
  std::string l;
  for (; std::getline(in, l) && n < timeline.size(); ++n) {
    auto j = nlohmann::json::parse(l);
    EXPECT_EQ(j["file"], f);
    std::string time = j["time"];
    EXPECT_EQ(time.substr(19), "+00:00") << time;
    time = time.substr(0, 19);
    time[10] = ' ';
    EXPECT_EQ(time + " " + j["kind"].get<std::string>() + " " + j["text"].get<std::string>(),
              timeline[n]);
  }
  EXPECT_EQ(n, timeline.size());
  auto summary = nlohmann::json::parse(l);
  EXPECT_EQ(summary["kind"], "summary");
  EXPECT_EQ(summary["expectations"]["passed"], 2);
  EXPECT_FALSE(std::getline(in, l)) << "after the summary: " << l;
  const std::string page = slurp(html);
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(page.find("<dt>expectations</dt><dd>2 passed, none failed</dd>"), std::string::npos);

  const struct {
    std::vector<std::string> args;
    const char* error;
  } bad[] = {
      {{"--power-profile", "lte-1999", f}, "kelvane-sim: no power profile named lte-1999"},
      {{"--power-profile", dir_ + "/f.scn", f}, "not valid JSON"},
      {{"--energy", "--live"}, "kelvane-sim: --energy runs a scenario a second time"},
      {{"--report", "/nonexistent/r.html", f}, "kelvane-sim: cannot write /nonexistent/r.html"},
      {{"--json"}, "kelvane-sim: --json needs a value"},
  };
  for (const auto& c : bad) {
    Result r = sim(c.args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_TRUE(r.lines.empty()) << r.out();
  }
}

TEST_F(Run, EnergyAgainstTheSameRunWithoutTheSaver) {
  // A locked night on 4G: with the saver, data off and 2G; without it, 4G with data on.
  std::string f = file("night.scn",
                       "prefs lockEnabled=true delayTime=5\n"
                       "boot\n"
                       "lock\n"
                       "+8h unlock\n"
                       "expect radio max=4G data=on\n");
  const struct {
    std::vector<std::string> args;
    const char* profile;
    const char* estimate;
    const char* limit;
  } cases[] = {
      // Without: 8 h of 4G paging (19.6698 mW, the base power out) and 96 bursts of 1,257.44 mJ
      // = 190.89 mWh. With: 5 s of that, one change down to 2G (2.5 J), then 2G paging at
      // 3.0 mW = 24.72 mWh. The battery is 3,515 mWh.
      {{"--energy", f},
       "lte-modern",
       "with Kelvane 24.7 mWh, without 191 mWh, saving 166 mWh (87.0% of the cellular radio's "
       "energy); 82.4 mWh to 278 mWh across the inputs' ranges; 4.7% of a 3515 mWh battery "
       "(950 mAh at 3.7 V, the battery of the phone aalborg measured)",
       // The limit lowers from the lock on: 8 h of 2G paging and one change down, 24.69 mWh.
       "saves 166 mWh of the 166 mWh the limit would save (100.0%)"},
      // Without: 157.36 mWh of paging and 96 bursts of 12,450.53 mJ = 489.37 mWh.
      {{"--power-profile", "lte-2012", f},
       "lte-2012",
       "with Kelvane 24.8 mWh, without 489 mWh, saving 465 mWh (94.9% of the cellular radio's "
       "energy); 187 mWh to 963 mWh across the inputs' ranges; 13.2% of a 3515 mWh battery "
       "(950 mAh at 3.7 V, the battery of the phone aalborg measured)",
       "saves 465 mWh of the 465 mWh the limit would save (100.0%)"},
  };
  for (const auto& c : cases) {
    Result r = sim(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> summary = r.starting("summary ");
    ASSERT_EQ(summary.size(), 13u) << r.out();
    EXPECT_EQ(summary[0].rfind(std::string("summary model: cellular radio only (the phone's base "
                                           "power taken out), profile ") +
                                   c.profile + ": idle paging",
                               0),
              0u)
        << summary[0];
    EXPECT_EQ(summary[8], std::string("summary energy: estimate under profile ") + c.profile +
                              ": " + c.estimate);
    EXPECT_EQ(summary[9], std::string("summary limit: ") + c.limit);
    EXPECT_EQ(r.lines.back(), "expectations: 1 passed, 0 failed");
  }
  // The comparison checks no expectation: only the run with the saver counts.
  const std::string root = dir_ + "/root";
  std::string failing = file("failing.scn", "boot\nexpect radio max=2G\n+1h\n");
  Result r = sim({"--energy", "--root", root, failing});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines.back(), "expectations: 0 passed, 1 failed");
  EXPECT_TRUE(r.has("saving 0 mWh (0.0% of the cellular radio's energy)")) << r.out();
}

// Every occasion and every reason, as the library names them on the timeline: each
// case is a scenario and lines its timeline must hold (after the time stamp).
TEST_F(Run, TheLibraryNamesEveryOccasionAndReason) {
  const std::string lock = "prefs lockEnabled=true delayTime=5\nboot\nlock\n";
  const std::string held = "held lock after 5 s: ";
  const std::string again = "; tried again at 2026-01-05 12:05:05 (in 5m)";
  const struct {
    const char* name;
    std::string scenario;
    std::vector<std::string> lines;
  } cases[] = {
      {"lock and unlock, 7.0 and later",
       lock + "+5s\n+1m unlock\n",
       {"12:00:05 radio max 4G -> 2G (lock after 5 s)",
        "12:00:05 radio data on -> off (lock after 5 s)", "12:01:05 radio max 2G -> 4G (unlock)",
        "12:01:05 radio data off -> on (unlock)"}},
      {"lock and unlock below 7.0",
       "system 6.1\n" + lock + "+5s\n+1m unlock\n",
       {"12:00:05 radio data on -> off (lock after 5 s)", "12:01:05 radio max 2G -> 4G (unlock)"}},
      {"a call, then the retry",
       "call active\n" + lock + "+2m call none\n+3m5s\n",
       {"12:00:05 " + held + "call" + again, "12:05:05 radio max 4G -> 2G (retry of lock)"}},
      {"a ringing call", "call incoming\n" + lock + "+5s\n", {"12:00:05 " + held + "call" + again}},
      {"tethering", "tethering on\n" + lock + "+5s\n", {"12:00:05 " + held + "tethering" + again}},
      {"downloads", "downloads 2\n" + lock + "+5s\n", {"12:00:05 " + held + "downloads" + again}},
      {"airplane mode",
       "airplane on\n" + lock + "+5s\n",
       {"12:00:05 " + held + "airplane mode" + again}},
      {"a marked app",
       "app com.example.maps state=3\nprefs Kelvane-com.example.maps=true\n" + lock + "+5s\n",
       {"12:00:05 " + held + "marked app com.example.maps" + again}},
      {"the other tethering app",
       "mywi installed\nmywi usb on\n" + lock + "+5s\n",
       {"12:00:05 " + held + "MyWi sharing" + again}},
      {"FaceTime below 8.0",
       "system 7.1\nfacetime 1\n" + lock + "+5s\n",
       {"12:00:05 " + held + "FaceTime" + again}},
      {"on the charger, 7.0 and later",
       "prefs charging=true\nac on\n" + lock + "+5s\n",
       {"12:00:05 skipped lock after 5 s: charging"}},
      {"on the charger below 7.0",
       "system 6.1\nprefs charging=true\nac on\n" + lock + "+5s\n",
       {"12:00:05 skipped lock after 5 s: charging"}},
      {"a call, then the retry on the charger",
       "prefs charging=true\ncall active\n" + lock + "+1m ac on\n+4m5s\n",
       {"12:00:05 " + held + "call" + again, "12:05:05 skipped retry of lock: charging"}},
      {"the guard's order: a call before downloads",
       "downloads 1\ncall held\n" + lock + "+5s\n",
       {"12:00:05 " + held + "call" + again}},
      {"the restore held, then retried",
       lock + "+5s call active\nunlock\n+1m call none\n+4m\n",
       {"12:00:05 held unlock: call; tried again at 2026-01-05 12:05:05 (in 5m)",
        "12:05:05 radio max 2G -> 4G (retry of unlock)",
        "12:05:05 radio data off -> on (retry of unlock)"}},
      {"Wi-Fi reached and lost",
       "wifi join\nboot\n+1m wifi leave\n+1m wifi join\n+1m wifi leave\n",
       {"12:02:00 radio max 4G -> 2G (Wi-Fi reached)",
        "12:02:00 radio data on -> off (Wi-Fi reached)",
        "12:03:00 radio data off -> on (Wi-Fi connection lost)",
        "12:03:00 radio max 2G -> 4G (Wi-Fi connection lost)"}},
      {"Wi-Fi reached while tethering, then its retry",
       "wifi join\nboot\n+1m wifi leave\n+1m tethering on\nwifi join\n+30s tethering off\n+10s\n",
       {"12:02:00 held Wi-Fi reached: tethering; tried again at 2026-01-05 12:02:20 (in 20s)",
        "12:02:40 radio max 4G -> 2G (retry of Wi-Fi reached)"}},
      {"Wi-Fi switched off",
       "wifi join\nboot\n+1m wifi leave\n+1m wifi join\n+1m wifi off\n",
       {"12:03:00 radio max 2G -> 4G (Wi-Fi switched off)",
        "12:03:00 radio data off -> on (Wi-Fi switched off)"}},
      {"the forced raise",
       "wifi join\nboot\n+1m wifi leave\n+1m wifi join\n+1m call active\nwifi off\n+20s\n",
       {"12:03:00 held Wi-Fi switched off: call; forced raise at 2026-01-05 12:03:20 (in 20s)",
        "12:03:20 radio max 2G -> 4G (forced raise)",
        "12:03:20 radio data off -> on (forced raise)"}},
      {"schedules by their index",
       "schedule add on=07:00 off=23:00 days=M\nschedule add on=12:30 off=13:00 "
       "days=M\nboot\n@13:01\n",
       {"12:30:00 radio max 4G -> 4G (unchanged) (schedule 1's on time)",
        "13:00:00 radio data on -> off (schedule 1's off time)",
        "13:00:00 radio max 4G -> 2G (schedule 1's off time)"}},
      {"a holding schedule removed",
       "schedule add on=13:00 off=12:30 days=M\nboot\n@12:31 schedule clear\n",
       {"12:31:00 radio max 2G -> 4G (schedule removed)",
        "12:31:00 radio data off -> on (schedule removed)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = sim({file("case.scn", c.scenario)});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(r.has("2026-01-05 " + line + "\n")) << line << "\n" << r.out();
    }
  }
}

TEST_F(Run, StatusShowsWhatTheLibraryHolds) {
  // The radio is lowered at 12:00:05, and in the same second a call begins and the phone is
  // unlocked. The call holds back the restore, so the status must show an unlocked phone still on
  // 2G, a rate and data still owed, and a retry 5 minutes later.
  Result r = sim({file("status.scn",
                       "schedule add on=07:00 off=23:00 days=M,Tu,W,Th,F\n"
                       "prefs lockEnabled=true delayTime=5\n"
                       "boot\n"
                       "lock\n"
                       "+5s call active\n"
                       "unlock\n"
                       "status\n")});
  EXPECT_EQ(r.status, 0) << r.err;
  // The stamp is part of the prefix, so only status lines of that second are taken, and the whole
  // list is compared, order included.
  EXPECT_EQ(r.starting("2026-01-05 12:00:05 status "),
            (std::vector<std::string>{
                "2026-01-05 12:00:05 status radio max=2G data=off supported=2G,3G,4G",
                "2026-01-05 12:00:05 status phone Wi-Fi on, not joined; unlocked; call active; "
                "airplane off; tethering off; downloads 0; external power off",
                "2026-01-05 12:00:05 status kelvane enabled, lock handling on; counts the phone "
                "unlocked, not on Wi-Fi; owes rate until the unlock, data until the unlock",
                "2026-01-05 12:00:05 status pending revertKelver on SBDeviceLockController at "
                "2026-01-05 12:05:05 (held for call)",
                "2026-01-05 12:00:05 status next switch schedule 0's off time at 2026-01-05 "
                "23:00:00",
            }))
      << r.out();
  // Without the library, the phone alone.
  Result plain = sim({"--stage", dir_, file("bare.scn", "status\n")});
  // The stage here is the test's own directory, which has no library in it. The status statement
  // must still work and say that nothing answered.
  EXPECT_TRUE(plain.has(" status kelvane not answering (not injected, or no kelvaneStatus)\n"))
      << plain.out();
}

}  // namespace

namespace {

// A seeded day of a phone: locks and unlocks at random gaps (seconds to hours), and Wi-Fi
// joined and lost, under one lock delay. No calls or downloads: a saver that is already low
// when one begins stays low through it, which the limit (that never lowers then) does not.
std::string generatedDay(unsigned seed, int delay, bool lockEnabled) {
  std::mt19937 random(seed);
  auto pick = [&random](int lo, int hi) {
    return std::uniform_int_distribution<int>(lo, hi)(random);
  };
  std::string text = "prefs lockEnabled=" + std::string(lockEnabled ? "true" : "false") +
                     " delayTime=" + std::to_string(delay) + "\n";
  bool wifi = pick(0, 1) == 1, locked = false;
  if (wifi) text += "wifi join\n";
  text += "boot\n";
  for (int i = 0; i < 40; ++i) {
    const int gap = pick(0, 3) == 0 ? pick(1, 40) : pick(60, 5400);
    text += "+" + std::to_string(gap) + "s ";
    if (pick(0, 3) == 0) {
      text += wifi ? "wifi leave\n" : "wifi join\n";
      wifi = !wifi;
    } else {
      text += locked ? "unlock\n" : "lock\n";
      locked = !locked;
    }
  }
  return text + "+1h\n";
}

}  // namespace

TEST_F(Run, NoSettingsThatLeaveTheUserAloneBeatTheLimit) {
  // On the examples and on generated days, every run that never lowered while the phone was
  // in use saves at most what the limit saves on the same day; on the generated days the
  // settings are the lock delay and the lock reaction itself.
  std::vector<std::string> files = {std::string(KELVANE_EXAMPLES) + "/lock-cycle.scn",
                                    std::string(KELVANE_EXAMPLES) + "/commute.scn"};
  for (unsigned seed = 1; seed <= 12; ++seed) {
    for (int delay : {0, 10, 300}) {
      files.push_back(file("day-" + std::to_string(seed) + "-" + std::to_string(delay) + ".scn",
                           generatedDay(seed, delay, delay != 300 || seed % 2)));
    }
  }
  const std::string json = dir_ + "/days.jsonl";
  std::vector<std::string> args = {"--energy", "--summary-only", "--json", json};
  args.insert(args.end(), files.begin(), files.end());
  Result r = sim(args);
  ASSERT_EQ(r.status, 0) << r.err;
  std::map<std::string, double> inUse;
  int compared = 0, savedSome = 0;
  std::istringstream in(slurp(json));
  for (std::string l; std::getline(in, l);) {
    const auto j = nlohmann::json::parse(l);
    if (j["kind"] == "summary") inUse[j["file"]] = j["disruption"]["in_use_lowered_seconds"];
    if (j["kind"] != "energy") continue;
    ASSERT_TRUE(inUse.count(j["file"])) << l;
    if (inUse[j["file"]] > 0) continue;
    const double saving = j["saving_mwh"], limit = j["limit_saving_mwh"];
    EXPECT_LE(saving, limit + 1e-9) << j["file"];
    ++compared;
    savedSome += saving > 0.01 * limit;
  }
  EXPECT_GE(compared, 20) << "too few runs left the user alone";
  EXPECT_GE(savedSome, 9) << "too few runs saved anything";

  // The same through the sweep: no combination without in-use time lowered saves more than
  // the limit, over four generated days at once.
  const std::string sweep = dir_ + "/sweep.jsonl";
  Result swept = sim({"--sweep", "delayTime=0,10,300", "--sweep", "lockEnabled=true,false",
                      "--json", sweep, files[2], files[5], files[8], files[11]});
  ASSERT_EQ(swept.status, 0) << swept.err;
  int combinations = 0;
  std::istringstream records(slurp(sweep));
  for (std::string l; std::getline(records, l); ++combinations) {
    const auto j = nlohmann::json::parse(l);
    if (j["in_use_lowered_seconds"].get<double>() > 0) continue;
    EXPECT_LE(j["saving_mwh"].get<double>(), j["limit_saving_mwh"].get<double>() + 1e-9) << l;
  }
  EXPECT_EQ(combinations, 6);
}

TEST_F(Run, SweepTableOrdersSettingsWhoseOrderIsKnown) {
  // Ten-minute locks: the longer the lock delay, the less of each is lowered, and a delay
  // longer than the lock lowers nothing; none lowers in use, so the shortest delay beats the
  // others. (One-minute locks would not do: lowering for less than a minute does not pay
  // back its two changes of technology, so there the shortest delay loses energy.)
  std::string text = "prefs lockEnabled=true\nboot\n";
  for (int i = 0; i < 30; ++i) text += "+1m lock\n+10m unlock\n";
  const std::string f = file("short-locks.scn", text);
  const std::string json = dir_ + "/sweep.jsonl", html = dir_ + "/sweep.html";
  Result r =
      sim({"--sweep", "delayTime=5,60,600", "--jobs", "2", "--json", json, "--report", html, f});
  ASSERT_EQ(r.status, 0) << r.err << r.out();
  ASSERT_EQ(r.lines.size(), 6u) << r.out();
  EXPECT_EQ(r.lines[0], "sweep: 3 combinations of 1 file, profile lte-modern");
  EXPECT_EQ(r.lines[1].rfind("delayTime  saving", 0), 0u) << r.lines[1];
  EXPECT_EQ(r.lines[5], "sweep: 3 runs done");
  std::vector<double> saving;
  std::vector<bool> unbeaten;
  std::istringstream in(slurp(json));
  for (std::string l; std::getline(in, l);) {
    const auto j = nlohmann::json::parse(l);
    EXPECT_EQ(j["kind"], "combination");
    EXPECT_EQ(j["in_use_lowered_seconds"], 0.0);
    saving.push_back(j["saving_mwh"]);
    unbeaten.push_back(j["unbeaten"]);
  }
  ASSERT_EQ(saving.size(), 3u);
  EXPECT_GT(saving[0], saving[1]);
  EXPECT_GT(saving[1], saving[2]);
  EXPECT_EQ(unbeaten, (std::vector<bool>{true, false, false}));
  // The table says the same, row by row.
  EXPECT_EQ(r.lines[2].rfind("5 ", 0), 0u) << r.lines[2];
  EXPECT_NE(r.lines[2].find("  yes"), std::string::npos) << r.lines[2];
  EXPECT_NE(r.lines[4].find("  no"), std::string::npos) << r.lines[4];
  // The page marks the unbeaten combination.
  const std::string page = slurp(html);
  EXPECT_NE(page.find("<circle class=\"point unbeaten\""), std::string::npos);
  EXPECT_NE(page.find("delayTime=5: saves "), std::string::npos);

  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--sweep", "delayTime", f}, "kelvane-sim: --sweep wants KEY=V1,V2,..."},
           {{"--jobs", "2", f}, "kelvane-sim: --jobs goes with --sweep"},
           {{"--sweep", "delayTime=5", "--live"}, "kelvane-sim: --sweep runs FILEs"}}) {
    Result bad = sim(args);
    EXPECT_EQ(bad.status, 2) << bad.out();
    EXPECT_NE(bad.err.find(error), std::string::npos) << bad.err;
  }
}

// The processes of the process group `pgid` still alive.
std::vector<pid_t> inGroup(pid_t pgid) {
  std::vector<pid_t> found;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid > 0 && getpgid(pid) == pgid) found.push_back(pid);
    }
    closedir(d);
  }
  return found;
}

// The children of `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> found;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      const size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) found.push_back(pid);
    }
    closedir(d);
  }
  return found;
}

TEST_F(Run, SweepStopsCleanlyOnInterrupt) {
  // A long run under many combinations; once its runs have started, an interrupt stops it:
  // a partial table that says so, and no process of any run left behind.
  std::string text = "prefs lockEnabled=true\nboot\n";
  for (int i = 0; i < 4000; ++i) text += "+7m lock\n+3m unlock\n";
  const std::string f = file("long.scn", text);
  const std::string out = dir_ + "/stdout";
  pid_t pid = fork();
  if (pid == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(o, 1);
    std::string exe = KELVANE_SIM;
    execl(exe.c_str(), exe.c_str(), "--sweep", "delayTime=5,10,20,30,60,120,300,600", "--jobs", "2",
          f.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait (in real time, as two processes must) until both runs have started.
  std::vector<pid_t> runs;
  for (int tries = 0; tries < 3000 && runs.size() < 2; ++tries) {
    runs = childrenOf(pid);
    if (runs.size() < 2) usleep(2000);
  }
  ASSERT_EQ(runs.size(), 2u) << "the runs did not start";
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string printed = slurp(out);
  EXPECT_NE(printed.find("sweep: partial, interrupted after "), std::string::npos) << printed;
  for (pid_t run : runs) EXPECT_TRUE(inGroup(run).empty()) << "left behind from run " << run;
}
