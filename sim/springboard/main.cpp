// kelvane-sim: runs scenario files on the simulated SpringBoard with the hook library
// injected, in virtual time, or one live session on the real clock (--live).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/deviceroot.h"
#include "platform/foundation/runloop.h"
#include "sim/springboard/scenario.h"
#include "sim/springboard/simulator.h"

namespace {

constexpr const char* kUsage =
    "usage: kelvane-sim [--trace] [--root DIR] [--stage DIR] FILE...\n"
    "       kelvane-sim --live [--trace] [--root DIR] [--stage DIR] [FILE]\n"
    "Runs scenario files on a simulated phone (a FILE of - reads standard input).\n"
    "  --trace       show the hook library's trace texts in the timeline\n"
    "  --root DIR    use DIR as the device root instead of a fresh temporary one\n"
    "  --stage DIR   install the phone's files from DIR (default: the build's stage)\n"
    "  --live        run on the real clock, reading statements as they come\n";

struct Args {
  sim::ReportOptions report;
  bool trace = false;
  bool live = false;
  std::string root;
  std::string stage;
  std::vector<std::string> files;
};

bool parseArgs(int argc, char** argv, Args& a) {
  std::string why;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    if (s == "--trace") {
      a.trace = true;
    } else if (s == "--live") {
      a.live = true;
    } else if ((s == "--root" || s == "--stage") && i + 1 < argc) {
      (s == "--root" ? a.root : a.stage) = argv[++i];
    } else if (int n = sim::parseReportOption(argc, argv, i, a.report, &why); n != 0) {
      if (n < 0) {
        std::fprintf(stderr, "kelvane-sim: %s\n%s%s", why.c_str(), kUsage, sim::kReportUsage);
        return false;
      }
      i += n - 1;
    } else if (s == "--help" || s == "-h") {
      std::fputs(kUsage, stdout);
      std::fputs(sim::kReportUsage, stdout);
      std::exit(0);
    } else if (s == "--") {
      for (++i; i < argc; ++i) a.files.emplace_back(argv[i]);
    } else if (s.size() > 1 && s[0] == '-') {
      std::fprintf(stderr, "kelvane-sim: unknown option %s\n%s", s.c_str(), kUsage);
      return false;
    } else {
      a.files.push_back(s);
    }
  }
  if (!a.live && a.files.empty()) {
    std::fprintf(stderr, "kelvane-sim: no scenario file given\n%s", kUsage);
    return false;
  }
  if (a.live && a.files.size() > 1) {
    std::fprintf(stderr, "kelvane-sim: --live reads one FILE at most\n%s", kUsage);
    return false;
  }
  if (!sim::checkReportOptions(a.report, a.live, &why)) {
    std::fprintf(stderr, "kelvane-sim: %s\n", why.c_str());
    return false;
  }
  return true;
}

bool readAll(const std::string& file, std::string& text, std::string& why) {
  if (file == "-") {
    std::ostringstream s;
    s << std::cin.rdbuf();
    text = s.str();
    return true;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    why = std::strerror(errno);
    return false;
  }
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return true;
}

sim::Options optionsFor(const Args& a, const std::string& name) {
  sim::Options o;
  o.name = name;
  o.root = a.root;
  o.stage = a.stage;
  o.trace = a.trace;
  o.live = a.live;
  o.report = a.report;
  if (a.report.summaryOnly) o.out = nullptr;
  return o;
}

struct Outcome {
  int status = 0;
  int passed = 0;
  int failed = 0;
};

Outcome runFile(const Args& a, const std::string& name, const std::string& text) {
  sim::Simulator s(optionsFor(a, name));
  s.run(text);
  for (const std::string& line : s.finish()) std::printf("%s\n", line.c_str());
  return Outcome{s.exitStatus(), s.passed(), s.failed()};
}

std::string summary(int passed, int failed) {
  return "expectations: " + std::to_string(passed) + " passed, " + std::to_string(failed) +
         " failed";
}

// Each file on a fresh device: the runtime and the injected library belong to a process, so
// every file runs in a child of its own.
int runFiles(const Args& a, const std::vector<std::pair<std::string, std::string>>& files) {
  if (files.size() == 1) {
    Outcome o = runFile(a, files[0].first, files[0].second);
    std::printf("%s\n", summary(o.passed, o.failed).c_str());
    std::fflush(stdout);
    return o.status;
  }
  int status = 0, passed = 0, failed = 0;
  for (const auto& [name, text] : files) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      std::fprintf(stderr, "kelvane-sim: cannot create a pipe: %s\n", std::strerror(errno));
      return 2;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
      std::fprintf(stderr, "kelvane-sim: cannot fork: %s\n", std::strerror(errno));
      return 2;
    }
    if (pid == 0) {
      ::close(pipeFds[0]);
      Outcome o = runFile(a, name, text);
      std::printf("%s: %s\n", name.c_str(), summary(o.passed, o.failed).c_str());
      std::fflush(stdout);
      std::string counts = std::to_string(o.passed) + " " + std::to_string(o.failed);
      ssize_t n = ::write(pipeFds[1], counts.data(), counts.size());
      (void)n;
      ::close(pipeFds[1]);
      std::exit(o.status);
    }
    ::close(pipeFds[1]);
    std::string counts;
    char buf[64];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      counts.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    int p = 0, f = 0;
    int childStatus = 2;
    if (std::sscanf(counts.c_str(), "%d %d", &p, &f) == 2 && WIFEXITED(wstatus)) {
      childStatus = WEXITSTATUS(wstatus);
    } else {
      std::fprintf(stderr, "%s: error: the run ended abnormally\n", name.c_str());
    }
    passed += p;
    failed += f;
    status = std::max(status, childStatus);
  }
  std::printf("%s\n", summary(passed, failed).c_str());
  std::fflush(stdout);
  return status;
}

// ---- Live ----

std::atomic<bool> gStop{false};
int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
  gStop.store(true);
  char c = 1;
  ssize_t n = ::write(gSignalPipe[1], &c, 1);
  (void)n;
}

int runLive(const Args& a) {
  const std::string name = a.files.empty() ? "-" : a.files[0];
  int fd = 0;
  if (name != "-") {
    fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::fprintf(stderr, "%s: error: cannot read: %s\n", name.c_str(), std::strerror(errno));
      return 2;
    }
  }
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  sim::Options o = optionsFor(a, name);
  if (o.root.empty()) o.root = sim::defaultUserRoot();
  o.interrupted = &gStop;

  RunLoop::setMainThread();
  RunLoop* loop = RunLoop::main();
  std::deque<std::pair<int, std::string>> lines;
  std::string partial;
  int lineNo = 0;
  bool eof = false;
  bool anyInput = false;
  int inputToken = 0;
  inputToken = loop->addSource(fd, [&] {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      eof = true;
      loop->removeSource(inputToken);
      if (!partial.empty()) lines.emplace_back(++lineNo, std::move(partial));
      partial.clear();
      return;
    }
    anyInput = true;
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.emplace_back(++lineNo, partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  });
  loop->addSource(gSignalPipe[0], [] {
    char buf[16];
    while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
    }
  });

  int status = 0;
  {
    sim::Simulator s(o);
    // Without any input to set the device up, it boots by itself shortly after the start.
    constexpr double kIdleBoot = 0.2;
    const double started = clk::now();
    while (!gStop.load()) {
      if (!lines.empty()) {
        auto [no, line] = std::move(lines.front());
        lines.pop_front();
        s.runLine(line, no);
        continue;
      }
      if (eof) break;
      double wait = 3600;
      if (!s.booted() && !anyInput) {
        double left = started + kIdleBoot - clk::now();
        if (left <= 0) {
          s.boot();
          continue;
        }
        wait = left;
      }
      loop->runFor(wait, [&] { return !lines.empty() || eof || gStop.load(); });
    }
    loop->removeSource(inputToken);
    for (const std::string& line : s.finish()) std::printf("%s\n", line.c_str());
    std::printf("%s\n", s.summary().c_str());
    std::fflush(stdout);
    status = s.exitStatus();
  }
  if (fd > 0) ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parseArgs(argc, argv, a)) return 2;
  if (a.live) return runLive(a);

  // Every file is read and checked before anything runs.
  std::vector<std::pair<std::string, std::string>> files;
  bool bad = false;
  bool stdinUsed = false;
  for (const std::string& name : a.files) {
    std::string text, why;
    if (name == "-" && stdinUsed) {
      std::fprintf(stderr, "-: error: standard input can be read once\n");
      bad = true;
      continue;
    }
    stdinUsed = stdinUsed || name == "-";
    if (!readAll(name, text, why)) {
      std::fprintf(stderr, "%s: error: cannot read: %s\n", name.c_str(), why.c_str());
      bad = true;
      continue;
    }
    scn::Script script;
    std::vector<scn::Error> errors;
    if (!scn::parseScript(text, script, errors)) {
      for (const scn::Error& e : errors) {
        std::fprintf(stderr, "%s:%d: error: %s\n", name.c_str(), e.line, e.text.c_str());
      }
      bad = true;
    }
    files.emplace_back(name, std::move(text));
  }
  if (bad) return 2;
  return runFiles(a, files);
}
