#include "tests/soak/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace soak {
namespace {

constexpr size_t kErrKeep = 64 * 1024;

double monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::string oneLine(std::string s) {
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

// ---- The report between child and parent: one "key text" record a line ----
std::string serialize(const Report& r) {
  std::string out = std::string("kind ") + kindName(r.kind) + "\n";
  out += "index " + std::to_string(r.index) + "\n";
  out += "time " + oneLine(r.time) + "\n";
  out += "message " + oneLine(r.message) + "\n";
  out += "expect " + oneLine(r.expectation) + "\n";
  out += "stats " + std::to_string(r.stats.statements) + " " +
         std::to_string(r.stats.deviceSeconds) + " " + std::to_string(r.stats.lockChecks) + " " +
         std::to_string(r.stats.lockWindows) + " " + std::to_string(r.stats.timerChecks) + " " +
         std::to_string(r.stats.scheduleWindows) + " " + std::to_string(r.stats.undoChecks) + " " +
         std::to_string(r.stats.forcedRaiseWindows) + " " +
         std::to_string(r.stats.masterOffWindows) + " " +
         std::to_string(r.stats.masterOffRemovedWindows) + "\n";
  if (r.kind != Kind::Ok) {
    for (const std::string& l : r.executed) out += "line " + oneLine(l) + "\n";
    for (const std::string& l : r.recent) out += "recent " + oneLine(l) + "\n";
  }
  out += "end\n";
  return out;
}

bool deserialize(const std::string& text, Report& r) {
  std::istringstream in(text);
  std::string line;
  bool ended = false;
  while (std::getline(in, line)) {
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    std::string value = sp == std::string::npos ? std::string() : line.substr(sp + 1);
    if (key == "kind") {
      r.kind = kindFromName(value);
    } else if (key == "index") {
      r.index = std::atoi(value.c_str());
    } else if (key == "time") {
      r.time = value;
    } else if (key == "message") {
      r.message = value;
    } else if (key == "expect") {
      r.expectation = value;
    } else if (key == "stats") {
      std::istringstream s(value);
      s >> r.stats.statements >> r.stats.deviceSeconds >> r.stats.lockChecks >>
          r.stats.lockWindows >> r.stats.timerChecks >> r.stats.scheduleWindows >>
          r.stats.undoChecks >> r.stats.forcedRaiseWindows >> r.stats.masterOffWindows >>
          r.stats.masterOffRemovedWindows;
    } else if (key == "line") {
      r.executed.push_back(value);
    } else if (key == "recent") {
      r.recent.push_back(value);
    } else if (key == "end") {
      ended = true;
    }
  }
  return ended;
}

bool mentionsSanitizer(const std::string& err) {
  for (const char* s : {"AddressSanitizer", "ThreadSanitizer", "LeakSanitizer",
                        "UndefinedBehaviorSanitizer", "runtime error:"}) {
    if (err.find(s) != std::string::npos) return true;
  }
  return false;
}

std::string lastLines(const std::string& text, size_t n) {
  size_t pos = text.size();
  while (n > 0 && pos > 0) {
    pos = text.rfind('\n', pos - 1);
    if (pos == std::string::npos) {
      pos = 0;
      break;
    }
    --n;
  }
  return text.substr(pos == 0 ? 0 : pos + 1);
}

// The part of a child's standard error worth reading: from a sanitizer's first report line
// on, else the end.
std::string excerpt(const std::string& err) {
  size_t from = std::string::npos;
  for (const char* marker : {"ERROR: ", "WARNING: ThreadSanitizer", "runtime error:"}) {
    from = std::min(from, err.find(marker));
  }
  if (from == std::string::npos) return oneLine(lastLines(err, 12));
  size_t start = err.rfind('\n', from);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = start;
  for (int n = 0; n < 10 && end != std::string::npos; ++n) end = err.find('\n', end + 1);
  return oneLine(err.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

}  // namespace

Report reportOf(const Scenario& sc, const ChildOutcome& o) {
  Report r;
  if (!o.timedOut && o.status == 0 && deserialize(o.out, r)) {
    // A sanitizer that reported and let the child go on, unseen by the report hook.
    if (r.kind == Kind::Sanitizer && !o.err.empty()) r.message += ": " + excerpt(o.err);
    if (r.kind == Kind::Ok && mentionsSanitizer(o.err)) {
      r.kind = Kind::Sanitizer;
      r.message = "a sanitizer reported: " + excerpt(o.err);
      r.executed = sc.setup;
      r.executed.insert(r.executed.end(), sc.events.begin(), sc.events.end());
    }
    return r;
  }
  r = Report{};
  r.index = o.progress;
  r.executed = sc.setup;
  for (int i = 0; i <= o.progress && i < static_cast<int>(sc.events.size()); ++i) {
    r.executed.push_back(sc.events[static_cast<size_t>(i)]);
  }
  if (o.timedOut) {
    r.kind = Kind::Settle;
    r.message = "the run stopped making progress: the statement never settled";
  } else {
    r.kind = mentionsSanitizer(o.err) ? Kind::Sanitizer : Kind::Crash;
    r.message = "the run ended with status " + std::to_string(o.status);
    if (!o.err.empty()) r.message += ": " + excerpt(o.err);
  }
  return r;
}

namespace {

struct Child {
  size_t task = 0;
  pid_t pid = -1;
  int out = -1, err = -1;
  double deadline = 0;
  int lastProgress = -2;
  ChildOutcome outcome;
};

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace

std::vector<ChildOutcome> runChildren(size_t count, int jobs, double timeout,
                                      const std::function<int(size_t, int, Progress*)>& body) {
  std::vector<ChildOutcome> outcomes(count);
  if (count == 0) return outcomes;
  jobs = std::max(1, jobs);
  const size_t bytes = sizeof(Progress) * count;
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    for (ChildOutcome& o : outcomes) o.status = 127;
    return outcomes;
  }
  auto* progress = static_cast<Progress*>(shared);
  for (size_t i = 0; i < count; ++i) new (&progress[i]) Progress;

  std::vector<Child> running;
  size_t next = 0;
  auto start = [&](size_t task) {
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0) {
      outcomes[task].status = 127;
      return;
    }
    if (::pipe(errPipe) != 0) {
      ::close(outPipe[0]);
      ::close(outPipe[1]);
      outcomes[task].status = 127;
      return;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      for (const Child& c : running) {
        ::close(c.out);
        ::close(c.err);
      }
      ::dup2(errPipe[1], 2);
      ::close(errPipe[1]);
      int status = body(task, outPipe[1], &progress[task]);
      std::fflush(nullptr);
      ::_exit(status);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    if (pid < 0) {
      ::close(outPipe[0]);
      ::close(errPipe[0]);
      outcomes[task].status = 127;
      return;
    }
    Child c;
    c.task = task;
    c.pid = pid;
    c.out = outPipe[0];
    c.err = errPipe[0];
    c.deadline = monotonic() + timeout;
    running.push_back(std::move(c));
  };

  while (next < count || !running.empty()) {
    while (next < count && static_cast<int>(running.size()) < jobs) start(next++);
    if (running.empty()) continue;

    std::vector<pollfd> fds;
    double now = monotonic();
    double wait = 1e9;
    for (const Child& c : running) {
      if (c.out >= 0) fds.push_back(pollfd{c.out, POLLIN, 0});
      if (c.err >= 0) fds.push_back(pollfd{c.err, POLLIN, 0});
      wait = std::min(wait, c.deadline - now);
    }
    // Wake at least once a second to see whether the children still make progress.
    int ms = wait <= 0 ? 0 : static_cast<int>(std::min(wait * 1000.0 + 1, 1000.0));
    if (!fds.empty()) {
      int n = ::poll(fds.data(), fds.size(), ms);
      if (n < 0 && errno != EINTR) break;
    }
    char buf[65536];
    for (const pollfd& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      for (Child& c : running) {
        if (c.out != p.fd && c.err != p.fd) continue;
        ssize_t n = ::read(p.fd, buf, sizeof buf);
        if (n > 0) {
          std::string& to = p.fd == c.out ? c.outcome.out : c.outcome.err;
          to.append(buf, static_cast<size_t>(n));
          if (p.fd == c.err && to.size() > 2 * kErrKeep) to.erase(0, to.size() - kErrKeep);
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(p.fd);
          (p.fd == c.out ? c.out : c.err) = -1;
        }
      }
    }
    now = monotonic();
    for (auto it = running.begin(); it != running.end();) {
      Child& c = *it;
      // The watchdog measures the time without progress: a long scenario may take long.
      int p = progress[c.task].index.load();
      if (p != c.lastProgress) {
        c.lastProgress = p;
        c.deadline = now + timeout;
      }
      bool done = c.out < 0 && c.err < 0;
      if (!done && now >= c.deadline) {
        ::kill(c.pid, SIGKILL);
        c.outcome.timedOut = true;
        done = true;
      }
      if (!done) {
        ++it;
        continue;
      }
      int status = 0;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (c.out >= 0) ::close(c.out);
      if (c.err >= 0) ::close(c.err);
      c.outcome.status = statusOf(status);
      c.outcome.progress = progress[c.task].index.load();
      if (c.outcome.err.size() > kErrKeep) c.outcome.err.erase(0, c.outcome.err.size() - kErrKeep);
      outcomes[c.task] = std::move(c.outcome);
      it = running.erase(it);
    }
  }
  for (size_t i = 0; i < count; ++i) progress[i].~Progress();
  ::munmap(shared, bytes);
  return outcomes;
}

std::vector<Report> runAll(const std::vector<Scenario>& scenarios, const RunOptions& options,
                           int jobs) {
  std::vector<ChildOutcome> outcomes = runChildren(
      scenarios.size(), jobs, options.timeout, [&](size_t i, int fd, Progress* progress) {
        // The device root in memory where there is a place for it: the settings writes
        // flush to disk, which would take most of the run's time.
        if (::access("/dev/shm", W_OK | X_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
        Report r = runChecked(scenarios[i], options.check, progress);
#if defined(__SANITIZE_ADDRESS__)
        // The child leaves by _exit, which skips the leak check at exit: run it here.
        if (r.kind == Kind::Ok && __lsan_do_recoverable_leak_check() != 0) {
          r.kind = Kind::Sanitizer;
          r.message = "LeakSanitizer found leaks at the end of the run";
        }
#endif
        writeAll(fd, serialize(r));
        ::close(fd);
        return 0;
      });
  std::vector<Report> reports;
  reports.reserve(scenarios.size());
  for (size_t i = 0; i < scenarios.size(); ++i) {
    reports.push_back(reportOf(scenarios[i], outcomes[i]));
  }
  return reports;
}

Report runOne(const Scenario& scenario, const RunOptions& options) {
  return runAll({scenario}, options, 1).front();
}

}  // namespace soak
