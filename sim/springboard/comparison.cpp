#include "sim/springboard/comparison.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "sim/springboard/simulator.h"

namespace sim {
namespace {

// What the run without the saver sends back.
struct Result {
  int count = 0;  // 0: no estimate
  Energy energies[1 + (size_t{1} << kMaxRanges)];
};

std::string cannotStart() {
  return std::string("cannot start the run without Kelvane: ") + std::strerror(errno);
}

}  // namespace

Comparison::Comparison(std::string_view text, const Options& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    problem_ = cannotStart();
    return;
  }
  std::fflush(nullptr);
  const std::string copy(text);
  pid_t pid = ::fork();
  if (pid < 0) {
    problem_ = cannotStart();
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  if (pid == 0) {
    // The same device and events on a fresh root of its own, with nothing injected; its
    // expectations are not checked and it prints nothing.
    ::close(fds[0]);
    Result result;
    {
      Options o;
      o.out = nullptr;
      o.err = nullptr;
      o.name = options.name;
      o.stage = options.stage;
      o.report.reasons = false;
      o.report.summary = false;
      o.report.energy = true;
      o.report.powerProfile = options.report.powerProfile;
      o.report.saver = false;
      Simulator s(o);
      s.run(copy);
      s.finish();
      if (const Report* r = s.report()) {
        const std::vector<Energy> all = r->energies();
        if (all.size() <= std::size(result.energies)) {
          result.count = static_cast<int>(all.size());
          std::copy(all.begin(), all.end(), result.energies);
        }
      }
    }
    ssize_t n = ::write(fds[1], &result, sizeof result);
    ::_exit(n == static_cast<ssize_t>(sizeof result) ? 0 : 1);
  }
  ::close(fds[1]);
  child_ = pid;
  pipe_ = fds[0];
}

Comparison::~Comparison() {
  if (child_ > 0) {
    ::kill(child_, SIGKILL);
    while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (pipe_ >= 0) ::close(pipe_);
}

std::optional<std::vector<Energy>> Comparison::energies(std::string* why) {
  if (pipe_ < 0) {
    if (why) *why = problem_.empty() ? "the run without Kelvane did not finish" : problem_;
    return std::nullopt;
  }
  Result result;
  size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&result);
  while (got < sizeof result) {
    ssize_t n = ::read(pipe_, bytes + got, sizeof result - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(pipe_);
  pipe_ = -1;
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
  if (got != sizeof result || result.count == 0) {
    problem_ = "the run without Kelvane did not finish";
    if (why) *why = problem_;
    return std::nullopt;
  }
  return std::vector<Energy>(result.energies, result.energies + result.count);
}

}  // namespace sim
