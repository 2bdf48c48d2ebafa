// kelvane-sim as a command: exit statuses, where errors and lines go, several files, standard
// input, a given device root, and live sessions that read statements as they come, observe
// other processes' posts and end on signals. Runs on the spy tweak's stage (probe.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/keys.h"
#include "host/deviceroot.h"
#include "platform/corefoundation/notify.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"

namespace fs = std::filesystem;

namespace {

// A kelvane-sim (or another program's) process with pipes to its standard streams.
class Process {
 public:
  // Starts the program with its three standard streams on pipes. If a pipe cannot be made, nothing
  // is started and the members keep their -1.
  explicit Process(std::vector<std::string> args, std::string program = KELVANE_SIM) {
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // All six originals are closed once duplicated. A child that kept in[1] would hold the write
      // end of its own input and never see it end.
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      // execv wants writable char pointers and a closing null. They point into args and program,
      // which are this object's own copies and last until the exec.
      std::vector<char*> argv;
      argv.push_back(program.data());
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit skips the exit handlers and buffers copied from the
      // test process, and 127 is the shell's status for a command that could not be run.
      _exit(127);
    }
    // The parent drops the child's ends; with out[1] or err[1] still open here, reading would
    // never come to the end of the stream.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // A process that nobody waited for is killed and then reaped, so a test that stops early leaves
  // neither a running session nor a zombie.
  ~Process() {
    closeInput();
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Expects the pipe to take the whole text in one call. If the child is gone the call fails
  // instead of raising a signal, because Cli ignores SIGPIPE.
  void write(const std::string& text) {
    ssize_t n = ::write(in_, text.data(), text.size());
    ASSERT_EQ(n, static_cast<ssize_t>(text.size()));
  }
  // May be called again: the -1 keeps the destructor from closing the descriptor a second time.
  // Ending the input is also what lets a live session finish.
  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void signal(int sig) { kill(pid_, sig); }

  // Reads standard output until a line contains `text`; false after `seconds` without it.
  bool waitForLine(const std::string& text, double seconds = 20) {
    // The steady clock keeps the time limit right even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      size_t nl;
      // Lines already buffered are looked through before more is read. On a match the rest stays
      // in pending_, so lines().back() is the matching line and the next call starts just after
      // it. Consecutive calls therefore also check the order of the lines.
      while ((nl = pending_.find('\n')) != std::string::npos) {
        std::string line = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines_.push_back(line);
        if (line.find(text) != std::string::npos) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // Gives up at the deadline, or when readSome had nothing to read in the time left.
      if (left.count() <= 0 || !readSome(static_cast<int>(left.count()))) return false;
    }
  }

  // Reads both streams to their end and waits for the process; answers its exit status.
  int finish(double seconds = 60) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Both streams are read in turn until each has ended; reading only one could leave the child
    // blocked on the other's full pipe.
    while (out_ >= 0 || err_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      readSome(static_cast<int>(left.count()));
    }
    // Only complete lines are moved over. A last piece without a newline stays in pending_ and
    // does not show in out().
    for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
      lines_.push_back(pending_.substr(0, nl));
      pending_.erase(0, nl + 1);
    }
    return wait();
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string out() const {
    std::string s;
    for (const std::string& l : lines_) s += l + "\n";
    return s;
  }
  const std::string& err() const { return errText_; }

 private:
  // False means the time ran out or poll failed. True means something happened, which may be no
  // more than a stream ending, so callers have to loop.
  bool readSome(int timeoutMs) {
    // poll skips negative descriptors, so a stream that has ended can stay in the array as -1.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (poll(fds, 2, timeoutMs) <= 0) return false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      // A stream that ends with nothing left to read may report POLLHUP alone; it still has to be
      // read once to get the 0 that closes it below.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? out_ : err_) = -1;
        continue;
      }
      (i == 0 ? pending_ : errText_).append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reaps the child once and remembers the status, since a second waitpid would not find it. A
  // normal exit gives its own code; death by a signal gives 128 plus its number, so SIGKILL (9)
  // reads 137.
  int wait() {
    if (status_ >= 0) return status_;
    int s = 0;
    while (waitpid(pid_, &s, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    return status_;
  }

  // -1 stands for not started, closed and not yet waited for.
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  std::string pending_, errText_;
  std::vector<std::string> lines_;
};

class Cli : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);  // a child that ended early must not end the test
    dir_ = host::makeTemporaryRoot();
  }
  void TearDown() override { host::removeTree(dir_); }

  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before a tool reads it. Using a name again replaces the earlier file.
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Runs kelvane-sim on the probe stage with `input` on its standard input.
  int sim(std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> full = {"--stage", PROBE_STAGE};
    full.insert(full.end(), args.begin(), args.end());
    return run(KELVANE_SIM, full, input);
  }
  int run(const std::string& program, std::vector<std::string> args,
          const std::string& input = "") {
    // Replaces the previous process, so whatever a test still needs from an earlier run must be
    // copied first.
    process_ = std::make_unique<Process>(std::move(args), program);
    // The input is written in full before any output is read, which suits the short scripts used
    // here; closing it then lets a tool that reads to the end go on.
    process_->write(input);
    process_->closeInput();
    return process_->finish();
  }
  // Standard output without the spy tweak's log lines and the summary (tests/report checks it).
  std::string out() const {
    std::string kept;
    for (const std::string& line : lines()) kept += line + "\n";
    return kept;
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> kept;
    for (const std::string& line : process_->lines()) {
      // The log text is dropped wherever it stands in a line, but the summary only when the line
      // begins with it: rfind from position 0 is a prefix test.
      if (line.find(" log probe: ") == std::string::npos && line.rfind("summary ", 0) != 0) {
        kept.push_back(line);
      }
    }
    return kept;
  }
  std::string err() const { return process_->err(); }
  // Looks at the unfiltered lines, so a log line would show here if a tool printed one last.
  std::string lastLine() const { return process_->lines().empty() ? "" : process_->lines().back(); }
  // Standard error without the injector's warning about the fixture's broken filter.
  std::string errors() const {
    std::istringstream in(err());
    std::string line, kept;
    while (std::getline(in, line)) {
      if (line.find("warning: injection: Broken.plist") == std::string::npos) kept += line + "\n";
    }
    return kept;
  }

  std::string dir_;
  std::unique_ptr<Process> process_;
};

TEST_F(Cli, ExitStatusSummaryAndErrors) {
  const struct {
    const char* text;
    int status;
    const char* last;
    const char* errors;  // after the file name
  } cases[] = {
      {"", 0, "expectations: 0 passed, 0 failed", ""},
      {"expect radio max=4G data=on\n", 0, "expectations: 1 passed, 0 failed", ""},
      {"expect radio max=2G\nexpect radio data=on\n", 1, "expectations: 1 passed, 1 failed", ""},
      {"expect radio max=2G\nwifi off\nwifi join\nexpect radio max=4G\n", 2,
       "expectations: 0 passed, 1 failed", ":3: error: wifi join: Wi-Fi is off (wifi on first)\n"},
  };
  for (const auto& c : cases) {
    std::string f = file("case.scn", c.text);
    EXPECT_EQ(sim({f}), c.status) << c.text;
    EXPECT_EQ(lastLine(), c.last) << c.text;
    EXPECT_EQ(errors(), *c.errors ? f + c.errors : "") << c.text;
  }
  // Check errors: every one of the file, and nothing runs.
  std::string bad = file("bad.scn", "lock\nfrob\nwifi up\n+1s\n@2026-01-05T12:00\n");
  EXPECT_EQ(sim({bad}), 2);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(errors(), bad + ":2: error: unknown statement \"frob\"\n" + bad +
                          ":3: error: wifi takes on, off, join or leave, not \"up\"\n" + bad +
                          ":5: error: time mark @2026-01-05T12:00 is before the current time "
                          "2026-01-05T12:00:01\n");
}

// What each kind of bad file is told, with --check (nothing runs) and in a run: errors stop
// the files, warnings do not.
TEST_F(Cli, Diagnostics) {
  // In the case that starts with a byte order mark the text is split into two literals, because
  // \xBF directly before expect would take the e as one more hex digit.
  const struct {
    std::vector<std::string> options;
    const char* text;
    int status;
    const char* errors;  // every line after the file name
    const char* last;    // the last line of standard output
  } cases[] = {
      {{"--check"}, "lock\n+1s\nexpect radio max=4G\n", 0, "", ""},
      {{"--check"},
       "prefs lockEnable=true\nlock\n",
       0,
       ":1: warning: prefs: unknown key \"lockEnable\" (did you mean \"lockEnabled\"?)\n",
       ""},
      {{"--check"},
       "schedule add days=Mon\nlokc\n+1s system 7.0\n",
       2,
       ":1: warning: schedule add: \"Mon\" is not a day token (did you mean \"M\"?); the tokens "
       "are Su, M, Tu, W, Th, F, Sa\n"
       ":2: error: unknown statement \"lokc\" (did you mean \"lock\"?)\n"
       ":3: error: setup statement \"system\" after boot\n",
       ""},
      // A run reports the warnings once, before anything runs, and goes on.
      {{},
       "prefs delayTime=\"5\"\nexpect radio max=4G\n",
       0,
       ":1: warning: prefs: delayTime takes a whole number of seconds, not the text \"5\"\n",
       "expectations: 1 passed, 0 failed"},
      {{},
       "\xEF\xBB\xBF"
       "expect radio max=4G\n",
       0,
       "",
       "expectations: 1 passed, 0 failed"},
      // What the device reports when its version text is empty or no number.
      {{},
       "system \"\"\nboot\nlockstate 1\n",
       2,
       ":3: error: lockstate needs system 7.0 or later; the device's version text is empty "
       "(system \"\")\n",
       "expectations: 0 passed, 0 failed"},
      {{},
       "system abc\nboot\nlockstate 1\n",
       2,
       ":3: error: lockstate needs system 7.0 or later; the device runs \"abc\" (read as 0)\n",
       "expectations: 0 passed, 0 failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string f = file("case.scn", c.text);
    std::vector<std::string> args = c.options;
    args.push_back(f);
    EXPECT_EQ(sim(args), c.status);
    std::string expected;
    std::istringstream lines(c.errors);
    // Each expected line begins at its line number, so the path of the file is put in front of
    // every one.
    for (std::string line; std::getline(lines, line);) expected += f + line + "\n";
    EXPECT_EQ(errors(), expected);
    EXPECT_EQ(lastLine(), c.last);
  }
  // --check reads every file and reports the problems of each.
  const std::string good = file("good.scn", "lock\n"), bad = file("bad.scn", "frob\n");
  // The good file is given before and after the bad one: neither adds an error, and the bad one
  // alone sets the status.
  EXPECT_EQ(sim({"--check", good, bad, good}), 2);
  EXPECT_EQ(errors(), bad + ":1: error: unknown statement \"frob\"\n");
  EXPECT_EQ(out(), "");
}

TEST_F(Cli, EveryFileRunsOnAFreshDevice) {
  std::string a = file("a.scn", "radio max=3G\nmywi installed\nboot\nexpect radio max=3G\n");
  std::string b = file("b.scn", "+1h expect radio max=4G\nexpect radio data=off\n");
  // Status 1 comes from the failed expectation in the second file; the first file passes.
  EXPECT_EQ(sim({a, b}), 1);
  std::vector<std::string> lines = this->lines();
  // Two lines for the first file, three for the second, then the repeated failure and the total: 2
  // + 3 + 1 + 1 = 7.
  ASSERT_EQ(lines.size(), 7u) << out();
  EXPECT_EQ(lines[0], "2026-01-05 12:00:00 expect ok radio max=3G");
  EXPECT_EQ(lines[1], a + ": expectations: 1 passed, 0 failed");
  // An hour after 12:00 and back at 4G: neither the clock nor the 3G limit of the first file
  // carries over.
  EXPECT_EQ(lines[2], "2026-01-05 13:00:00 expect ok radio max=4G");
  EXPECT_EQ(lines[3],
            "2026-01-05 13:00:00 expect FAILED radio data=off: max=4G data=on (" + b + ":2)");
  EXPECT_EQ(lines[4], b + ": expectations: 1 passed, 1 failed");
  // Every failure of every file comes again just before the last line.
  EXPECT_EQ(lines[5], b + ":2: expect FAILED radio data=off: max=4G data=on");
  EXPECT_EQ(lines[6], "expectations: 2 passed, 1 failed");

  // The worst status wins; one file with a check error keeps every file from running.
  std::string c = file("c.scn", "wifi off\nwifi join\n");
  // Joining with Wi-Fi off is found only while running, so c stops with 2 but b still runs after
  // it. The total adds one pass from a to one pass and one failure from b.
  EXPECT_EQ(sim({a, c, b}), 2);
  EXPECT_EQ(lastLine(), "expectations: 2 passed, 1 failed");
  std::string d = file("d.scn", "expect radio max=5G\n");
  // A bad value is found by the check, before any file runs, so even the good file prints nothing.
  EXPECT_EQ(sim({a, d}), 2);
  EXPECT_EQ(out(), "");
  EXPECT_EQ(errors(), d + ":1: error: bad max=5G: expected 2G, 3G, 4G or unknown\n");
}

TEST_F(Cli, StandardInputTraceAndUsage) {
  // A dash as the file name reads the scenario from standard input.
  EXPECT_EQ(sim({"-"}, "expect radio max=4G\n"), 0);
  EXPECT_EQ(out(),
            "2026-01-05 12:00:00 expect ok radio max=4G\n"
            "expectations: 1 passed, 0 failed\n");
  // Read from err() because errors() filters out just this warning.
  EXPECT_NE(err().find("warning: injection: Broken.plist"), std::string::npos);

  EXPECT_EQ(sim({"--trace", "-"}, "boot\n"), 0);
  EXPECT_NE(out().find(" trace injected /Library/MobileSubstrate/DynamicLibraries/Probe.dylib\n"),
            std::string::npos);
  // The same scenario without the option, to show that the trace lines come from --trace alone.
  EXPECT_EQ(sim({"-"}, "boot\n"), 0);
  EXPECT_EQ(out().find(" trace "), std::string::npos);

  EXPECT_EQ(sim({}), 2);
  EXPECT_NE(err().find("no scenario file given"), std::string::npos);
  EXPECT_EQ(sim({"--frob", "x.scn"}), 2);
  EXPECT_NE(err().find("unknown option --frob"), std::string::npos);
  EXPECT_EQ(sim({dir_ + "/missing.scn"}), 2);
  // Compared in full: not even the injector's warning appears, as an unreadable file ends the run
  // before that.
  EXPECT_EQ(err(), dir_ + "/missing.scn: error: cannot read: No such file or directory\n");
}

TEST_F(Cli, AGivenRootIsInstalledAndKept) {
  const std::string root = dir_ + "/root";
  const std::string filter = root + "/Library/MobileSubstrate/DynamicLibraries/Probe.plist";
  std::string f = file("prefs.scn", "prefs delayTime=9\n");
  // The folder does not exist yet, so this run has to create and fill it as well as store the
  // setting.
  EXPECT_EQ(sim({"--root", root, f}), 0);
  EXPECT_TRUE(fs::exists(root + "/Library/MobileSubstrate/DynamicLibraries/Probe.dylib"));
  EXPECT_TRUE(fs::exists(root + "/var/mobile/Library/Preferences/com.zorvix.kelvane.plist"));
  // Taken before the file is spoilt; getting this size back later, instead of the seven bytes of
  // "changed", shows that it was installed again.
  const auto installedSize = fs::file_size(filter);

  // An outdated file is installed again; what the phone wrote stays.
  std::ofstream(filter) << "changed";
  std::string g = file("absent.scn", "tethering-bundle absent\nboot\n");
  EXPECT_EQ(sim({"--root", root, g}), 0);
  EXPECT_EQ(fs::file_size(filter), installedSize);
  // The scenario's own setup applies to a kept root too: the binary declared absent is not there.
  EXPECT_FALSE(fs::exists(
      root +
      "/System/Library/PreferenceBundles/WirelessModemSettings.bundle/WirelessModemSettings"));
  // Points this test process at the folder the tool used, so readDomain reads what the child
  // wrote.
  sys::setDeviceRoot(root);
  // The second run never mentioned delayTime, so the 9 can only be left from the first.
  EXPECT_TRUE(isEqual(prefs::readDomain(kelvane::kDomain)->objectForKey("delayTime"), num(9)));
}

// Both tools' arguments: values after = or in the next word, missing values, unknown options,
// help and version, and paths that are not files.
TEST_F(Cli, ArgumentEdgeCases) {
  const std::string scenario = file("ok.scn", "expect radio max=4G\n");
  const std::string script = file("ok.prefs", "expect title Kelvane+LTE\n");
  // lockstate needs 7.0 or later: --system overrides the file's system line.
  const std::string lockstate = file("lockstate.scn", "system 8.1\nlockstate 0\n");
  const std::string root = dir_ + "/root";
  const std::string sim = KELVANE_SIM, prefs = KELVANE_PREFS;
  const std::string version = KELVANE_VERSION;
  const struct {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;  // standard output holds it
    std::string err;  // standard error holds it
  } cases[] = {
      {sim, {"--version"}, 0, "kelvane-sim " + version + "\n", ""},
      {sim, {"--help"}, 0, "Exit status:\n  0  every expectation held", ""},
      {sim, {"-h"}, 0, "kelvane-scenario(5)", ""},
      {sim, {"--root=" + root, scenario}, 0, "expectations: 1 passed, 0 failed", ""},
      {sim, {"--root", root, scenario}, 0, "expectations: 1 passed, 0 failed", ""},
      {sim, {scenario, "--trace"}, 0, " trace injected ", ""},
      {sim, {"--", scenario}, 0, "expectations: 1 passed", ""},
      {sim, {lockstate}, 0, "expectations: 0 passed, 0 failed", ""},
      {sim,
       {"--system=6.1", lockstate},
       2,
       "",
       lockstate + ":2: error: lockstate needs system 7.0 or later; the device runs 6.1\n"},
      {sim, {"--root"}, 2, "", "kelvane-sim: --root needs a value (DIR)\n"},
      {sim, {"--root=", scenario}, 2, "", "kelvane-sim: --root needs a value (DIR)\n"},
      {sim, {"--root", "--trace", scenario}, 2, "", "--root needs a value (DIR), found --trace"},
      {sim, {"--tarce", scenario}, 2, "", "unknown option --tarce (did you mean \"--trace\"?)"},
      {sim, {"--trace=maybe", scenario}, 2, "", "a switch takes no value"},
      {sim, {"--live", scenario, scenario}, 2, "", "--live reads one FILE at most"},
      {sim, {"--check", "--live", scenario}, 2, "", "--check and --live cannot be used together"},
      {sim, {dir_}, 2, "", dir_ + ": error: cannot read: it is a directory\n"},
      {sim, {"--live", dir_}, 2, "", dir_ + ": error: cannot read: it is a directory\n"},
      {sim, {"--check", dir_}, 2, "", dir_ + ": error: cannot read: it is a directory\n"},
      {prefs, {"--version"}, 0, "kelvane-prefs " + version + "\n", ""},
      {prefs, {"--help"}, 0, "See kelvane-prefs(1)", ""},
      {prefs, {"--root=" + root, "--script", script}, 0, "expectations: 1 passed, 0 failed", ""},
      {prefs, {"--device"}, 2, "", "kelvane-prefs: --device needs a value (MODEL)\n"},
      {prefs, {"--device=pda"}, 2, "", "unknown device \"pda\" (did you mean \"pad\"?)"},
      {prefs, {"--root", root, "--script", dir_}, 2, "", ": error: cannot read: it is a directory"},
      {prefs, {"stray"}, 2, "", "kelvane-prefs: unexpected argument stray\n"},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const std::string& a : c.args) args += " " + a;
    SCOPED_TRACE(c.program.substr(c.program.rfind('/') + 1) + args);
    std::vector<std::string> full = c.args;
    if (c.program == sim) full.insert(full.begin(), {"--stage", PROBE_STAGE});
    EXPECT_EQ(run(c.program, full), c.status) << err();
    EXPECT_NE(process_->out().find(c.out), std::string::npos) << process_->out();
    EXPECT_NE(err().find(c.err), std::string::npos) << err();
    // The test-only option stays out of the help.
    if (c.args == std::vector<std::string>{"--help"}) {
      EXPECT_EQ(process_->out().find("--system"), std::string::npos);
    }
    // A usage error points to --help and prints nothing else.
    if (c.status == 2 && c.err.find(": error: ") == std::string::npos) {
      EXPECT_EQ(process_->out(), "");
      EXPECT_NE(err().find("--help' for more information."), std::string::npos);
    }
  }
}

// kelvane-sim on the build's stage with its output on a terminal, with TERM=xterm and the
// environment given; answers what the terminal showed.
std::string onTerminal(const std::string& scenario, const std::vector<std::string>& env) {
  int master = -1;
  // Flushes first so that no buffered output of the test process is copied into the child.
  std::fflush(nullptr);
  // The child gets a new terminal as all three standard streams, and the parent reads the other
  // side of it through master. Both output streams therefore arrive mixed.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    // These changes happen in the child only. The defaults are set first and the caller's entries
    // last, so TERM=dumb wins over xterm and NO_COLOR is present only if asked for.
    unsetenv("NO_COLOR");
    setenv("TERM", "xterm", 1);
    for (const std::string& e : env) {
      // An entry has to be NAME=VALUE; only the first equals sign splits it.
      size_t eq = e.find('=');
      setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    execl(KELVANE_SIM, KELVANE_SIM, scenario.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string shown;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // EIO once the program has closed the terminal
    shown.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int status = 0;
  // Only reaps the child, starting over when a signal interrupts the wait; the exit status is not
  // reported.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return shown;
}

// Colour only on a terminal, and never with NO_COLOR or a dumb terminal: FAILED in red, radio
// changes in cyan, the guard holding back in yellow.
TEST_F(Cli, ColourOnlyOnATerminal) {
  // Locking with lockEnabled takes the radio from 4G to 2G within the six seconds, which gives the
  // coloured change and makes the expectation fail. The second lock comes during an active call,
  // which makes the guard log its line.
  const std::string f = file("colour.scn",
                             "prefs lockEnabled=true\nboot\nlock\n+6s expect radio max=4G\n"
                             "unlock\n+1m call active\nlock\n+6s\n");
  // 1;31 is bold red, 36 cyan and 33 yellow, and 0 resets. Each text includes the reset, so a
  // colour that runs on too far fails as well.
  const std::string red = "\033[1;31mFAILED\033[0m radio max=4G";
  const std::string cyan = "radio \033[36mmax 4G -> 2G\033[0m";
  const std::string yellow = "log \033[33mKelvane: 0 can change\033[0m";
  const std::string shown = onTerminal(f, {});
  for (const std::string& part : {red, cyan, yellow}) {
    EXPECT_NE(shown.find(part), std::string::npos) << part << "\n" << shown;
  }
  for (const std::vector<std::string>& env :
       {std::vector<std::string>{"NO_COLOR=1"}, std::vector<std::string>{"TERM=dumb"}}) {
    // The words have to stay when the colour goes, and no escape byte of any kind may remain.
    const std::string plain = onTerminal(f, env);
    EXPECT_NE(plain.find("expect FAILED radio max=4G"), std::string::npos) << plain;
    EXPECT_EQ(plain.find('\033'), std::string::npos) << env[0] << "\n" << plain;
  }
  // Not a terminal: a pipe.
  Process p({f});
  // Status 1 is the scenario's own failed expectation, not a fault of the run.
  EXPECT_EQ(p.finish(), 1);
  EXPECT_NE(p.out().find("expect FAILED radio max=4G"), std::string::npos) << p.out();
  EXPECT_EQ(p.out().find('\033'), std::string::npos) << p.out();
}

// A live session on a root of the test's folder.
std::unique_ptr<Process> live(const std::string& root) {
  // No file is named, so statements come from standard input, and errors give their source as a
  // dash.
  return std::make_unique<Process>(
      std::vector<std::string>{"--live", "--stage", PROBE_STAGE, "--root", root});
}

TEST_F(Cli, LiveAnswersStatementsAsTheyCome) {
  auto p = live(dir_ + "/root");
  p->write("system 6.1\nboot\nexpect radio max=4G\n");
  // The input is still open here, so the answer shows that statements run as they arrive and not
  // at the end of input.
  ASSERT_TRUE(p->waitForLine("expect ok radio max=4G")) << p->out() << p->err();
  p->write("lock\n");
  ASSERT_TRUE(p->waitForLine("log probe: lock")) << p->out();
  p->write("frob\n");
  p->closeInput();
  // Unlike in a file, the earlier statements have already run when the bad one is read, so their
  // pass is still counted while the status becomes 2.
  EXPECT_EQ(p->finish(), 2);
  EXPECT_EQ(p->lines().back(), "expectations: 1 passed, 0 failed");
  EXPECT_NE(p->err().find("-:5: error: unknown statement \"frob\""), std::string::npos);
}

TEST_F(Cli, LiveObservesPostsOfOtherProcesses) {
  const std::string root = dir_ + "/root";
  auto p = live(root);
  // Without input the device boots by itself, and says so.
  ASSERT_TRUE(p->waitForLine(" event boot")) << p->out() << p->err();
  // Its own writes tell no settings change; another process's tell what changed, before the
  // hook library hears of them.
  p->write("prefs delayTime=3 onlyData=true\n");
  // The session's own change is notified as well, but must not print a settings line; the count at
  // the end checks that.
  ASSERT_TRUE(p->waitForLine("log probe: notified com.zorvix.kelvane.updated")) << p->out();
  // Waiting for this answer makes sure the mark is in place before the outside post is sent.
  p->write("mark\nexpect radio max=4G\n");
  ASSERT_TRUE(p->waitForLine("expect ok radio max=4G")) << p->out();
  // From here the test plays the other process: same root, values written first and the post sent
  // after, because the post is what makes the session look.
  sys::setDeviceRoot(root);
  ASSERT_TRUE(prefs::writeDomain(
      kelvane::kDomain,
      NSDictionary::make({{"delayTime", num(7)}, {"lockEnabled", boolean(true)}}).get()));
  CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                  str(kelvane::kNotification).get(), nullptr,
                                                  nullptr, kCFNotificationDeliverImmediately);
  ASSERT_TRUE(p->waitForLine(" settings ")) << p->out();
  // delayTime was 3 from the session's own write, and lockEnabled had not been set at all.
  EXPECT_NE(p->lines().back().find(" settings delayTime 3 -> 7, lockEnabled (absent) -> true"),
            std::string::npos)
      << p->out();
  // Waiting for this after the settings line also proves the order, since lines already passed are
  // not looked at again.
  ASSERT_TRUE(p->waitForLine("log probe: notified com.zorvix.kelvane.updated")) << p->out();
  // The same line was logged once before the mark and once after it; count=1 holds because only
  // what follows the mark is counted.
  p->write("expect log \"probe: notified com.zorvix.kelvane.updated\" count=1\n");
  ASSERT_TRUE(p->waitForLine("expect ok log")) << p->out();
  p->closeInput();
  EXPECT_EQ(p->finish(), 0);
  EXPECT_EQ(p->lines().back(), "expectations: 2 passed, 0 failed");
  // Exactly one settings line in the whole session: the outside write made it, the session's own
  // did not.
  EXPECT_EQ(std::count_if(p->lines().begin(), p->lines().end(),
                          [](const std::string& l) { return l.find(" settings ") != l.npos; }),
            1)
      << p->out();
}

TEST_F(Cli, LiveEndsCleanlyOnSignals) {
  // The second round starts on the root the first one left behind, so it also covers a new session
  // after a signalled end.
  for (int sig : {SIGTERM, SIGINT}) {
    auto p = live(dir_ + "/root");
    p->write("expect radio max=4G\n+1h\n");
    // The signal is sent only once the session has answered, so it meets a running session and not
    // one still starting.
    ASSERT_TRUE(p->waitForLine("expect ok radio max=4G")) << p->out() << p->err();
    p->signal(sig);
    // Had the signal killed the process, finish would give 143 for SIGTERM or 130 for SIGINT; 0
    // means the session ended by itself.
    EXPECT_EQ(p->finish(), 0) << sig;
    EXPECT_EQ(p->lines().back(), "expectations: 1 passed, 0 failed") << sig;
  }
}

// The end-to-end use with the hook library: another process stores a schedule and posts,
// and the live SpringBoard plans it.
TEST_F(Cli, LiveSpringBoardPlansASchedulePostedByAnotherProcess) {
  const std::string root = dir_ + "/root";
  // Without --stage the tool uses its default stage, unlike the sessions that live() starts on the
  // probe stage.
  Process p({"--live", "--trace", "--root", root});
  ASSERT_TRUE(p.waitForLine(" event boot")) << p.out() << p.err();

  cal::Calendar utc("UTC");
  // Two hours ahead, so the switch is still to come when the session plans it.
  const double on = clk::now() + 2 * 3600;
  std::vector<Ref<>> days;
  // All the day tokens are listed, so the time falls on a scheduled day even when two hours from
  // now is past midnight.
  for (const char* token : kelvane::kDayTokens) days.emplace_back(str(token));
  // The formatted time has the date in its first ten characters and a space, so five characters
  // from position 11 are the hour and minute: 2026-01-05 14:30:20 gives 14:30. The off time is an
  // hour later.
  Ref<> record = NSDictionary::make({{"onTime", str(utc.format(on).substr(11, 5))},
                                     {"offTime", str(utc.format(on + 3600).substr(11, 5))},
                                     {"days", NSArray::make(std::move(days))}});
  sys::setDeviceRoot(root);
  // Stored before the post, as the session loads the schedules when it hears the notification.
  ASSERT_TRUE(prefs::writeDomain(
      kelvane::kDomain, NSDictionary::make({{"programs", NSArray::make({record})}}).get()));
  CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                  str(kelvane::kNotification).get(), nullptr,
                                                  nullptr, kCFNotificationDeliverImmediately);
  // The hook library's trace shows the reload the post caused.
  ASSERT_TRUE(p.waitForLine("trace Loading Kelvane Dict: {programs")) << p.out();
  // The first 16 characters drop the seconds, and the T put in place of the space gives the form
  // the session prints: 2026-01-05T14:30. The schedule holds whole minutes, hence the :00 added in
  // the wait below.
  std::string at = utc.format(on).substr(0, 16);
  at[10] = 'T';
  // The re-plan tells the next switch.
  ASSERT_TRUE(p.waitForLine(" plan next switch on at " + at + ":00")) << p.out();
  p.write("expect pending changeWithInfo: at " + at + " value=onTime\n");
  // Waits for either outcome of the expectation, so that a failed one is shown at once by the next
  // check instead of running into the time limit.
  ASSERT_TRUE(p.waitForLine(" expect ")) << p.out();
  EXPECT_NE(p.lines().back().find(" expect ok pending changeWithInfo: at " + at), std::string::npos)
      << p.out();
  p.closeInput();
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
