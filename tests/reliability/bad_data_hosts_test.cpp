// Both hosts on every damaged domain file of the table: the simulated SpringBoard with the
// hook library injected (in a child process, one device each) and the Preferences host running
// a script through the settings pane. Each keeps running, shows the defaults for what it
// cannot read, and logs one line per read of a file that cannot be read; a change that cannot
// be saved over a file that cannot be read is an error of the Preferences host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "sim/springboard/simulator.h"
#include "tests/reliability/bad_data_cases.h"
#include "tests/reliability/child.h"
#include "tests/support/temp_dir.h"

namespace {

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Boots, locks (a lowering is armed after the delay only with lock handling on), and reloads
// the settings through the notification.
std::string springBoardScript(const bad::Expect& e) {
  bool armed = e.enabled && e.lockEnabled;
  return "boot\n+1m\nlock\n" +
         (armed ? "expect pending kelvIt in " + std::to_string(e.delay) + "s\n"
                : std::string("expect no-pending kelvIt\n")) +
         "+1m\npost\n+1s\n" +
         (armed ? "expect radio max=2G data=off\n" : "expect radio max=4G data=on\n");
}

std::string runSpringBoard(const bad::Case& c, const std::string& root) {
  bad::becomeReader(c);
  sim::Options options;
  options.out = nullptr;
  options.err = nullptr;
  options.root = root;
  sim::Simulator s(options);
  bool ran = s.run(springBoardScript(c.expect));
  std::string report = std::string(ran ? "ran" : "stopped") +
                       " passed=" + std::to_string(s.passed()) +
                       " failed=" + std::to_string(s.failed());
  int unreadable = 0;
  for (const std::string& line : s.log()) unreadable += countOf(line, bad::kCannotBeRead);
  report += " cannot-be-read=" + std::to_string(unreadable);
  for (const std::string& e : s.errors()) report += " [" + e + "]";
  for (const std::string& line : s.timeline()) {
    if (line.find("expect FAILED") != std::string::npos) report += " [" + line + "]";
  }
  return report;
}

const char* onOff(bool on) {
  return on ? "on" : "off";
}

// Reads every page the settings touch, with the defaults expected where the file cannot be
// read, then changes one setting.
std::string preferencesScript(const bad::Case& c) {
  const bad::Expect& e = c.expect;
  std::ostringstream s;
  s << "expect title Kelvane+LTE\n"
    << "expect row 0 0 caption=Enabled switch=" << onOff(e.enabled) << "\n"
    << "expect row 1 0 caption=\"Switch When Locked\" switch=" << onOff(e.lockEnabled) << "\n"
    << "expect row 1 2 caption=\"Keep Data On\" switch=" << onOff(e.lockEDGE) << "\n"
    << "expect row 1 3 caption=\"Not While Charging\" switch=" << onOff(e.charging) << "\n"
    << "expect row 2 0 caption=\"Only Switch Data\" switch=" << onOff(e.onlyData) << "\n";
  if (e.delay == 5) s << "expect row 1 1 caption=Delay value=\"5 seconds\"\n";
  if (e.minRate == "automatic") s << "expect row 2 1 caption=\"Lowered Rate\" value=Automatic\n";
  if (e.maxRate == "automatic") s << "expect row 2 2 caption=\"Raised Rate\" value=Automatic\n";
  s << "tap 1 1\nexpect title Delay\nback\n";
  if (c.openSchedules) {
    s << "tap 3 0\nexpect title Vorrin\nshow\n";
    if (c.firstRecord) {
      s << "tap 0 0\nexpect picker open\ndone\n"
        << "tap 0 1\nexpect picker open\ndone\n"
        << "tap 0 2\nexpect title \"Day Selection\"\nshow\nback\n";
    }
    s << "back\n";
  }
  s << "toggle 1 0\nshow\n";
  return s.str();
}

struct HostRun {
  int status = -1;
  std::string out, err;
};

HostRun runPreferences(const bad::Case& c, const std::string& root, const std::string& work) {
  std::string script = work + "/script.prefs";
  std::ofstream(script) << preferencesScript(c);
  std::string out = work + "/stdout", err = work + "/stderr";
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
    bad::becomeReader(c);
    ::execl(KELVANE_PREFS, KELVANE_PREFS, "--root", root.c_str(), "--script", script.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  HostRun r;
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid) {
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  r.out = rel::readText(out);
  r.err = rel::readText(err);
  return r;
}

TEST(BadStoredData, SpringBoardKeepsRunningOnTheDefaults) {
  for (const bad::Case& c : bad::cases()) {
    if (!bad::selected(c)) continue;
    SCOPED_TRACE(c.name);
    support::TempDir root;
    bad::prepareRoot(root.path(), c);
    rel::ChildResult r = rel::inChild([&] { return runSpringBoard(c, root.path()); });
    EXPECT_EQ(r.status, 0) << "SpringBoard's process did not end normally";
    // Read at start-up and on the reload.
    EXPECT_EQ(r.report,
              "ran passed=2 failed=0 cannot-be-read=" + std::to_string(c.unreadable ? 2 : 0));
  }
}

TEST(BadStoredData, ThePreferencesHostKeepsRunningOnTheDefaults) {
  for (const bad::Case& c : bad::cases()) {
    if (!bad::selected(c)) continue;
    SCOPED_TRACE(c.name);
    support::TempDir work;
    std::string root = work.path() + "/root";
    bad::prepareRoot(root, c);
    if (c.dropPrivileges && ::geteuid() == 0) {
      ASSERT_EQ(::chown(work.path().c_str(), bad::kNobody, 0), 0) << std::strerror(errno);
    }
    HostRun r = runPreferences(c, root, work.path());
    if (c.refusesWrites) {
      // The last command, a switch, cannot be saved: an error, and nothing else went wrong.
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(
          r.err.find(": error: the change was not saved: cannot read com.zorvix.kelvane.plist"),
          std::string::npos)
          << r.err;
      EXPECT_EQ(countOf(r.err, ": error: "), 1) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
    }
    // The host prints the system log on standard error as "log LINE", each line once per
    // command.
    int unreadable = countOf(r.err, "log CFPreferences: " + std::string(bad::kCannotBeRead));
    if (c.unreadable) {
      EXPECT_GE(unreadable, 1) << r.err;
    } else {
      EXPECT_EQ(unreadable, 0) << r.err;
    }
  }
}

}  // namespace
