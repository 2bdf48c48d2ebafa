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

// What the run without the saver sends back: the two counts, then that many energies.
struct Header {
  int32_t energies = 0;  // 0: no estimate
  int32_t days = 0;
  int32_t limit = 0;  // 1: the limit's energy follows the days
};

}  // namespace

bool writeFully(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool readFully(int fd, void* data, size_t size) {
  auto* bytes = static_cast<char*>(data);
  for (size_t got = 0; got < size;) {
    ssize_t n = ::read(fd, bytes + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

namespace {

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
    Compared result;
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
      if (const Report* r = s.report()) result = r->energies();
    }
    const Header header{static_cast<int32_t>(result.energies.size()),
                        static_cast<int32_t>(result.days.size()), result.limit ? 1 : 0};
    const bool ok =
        writeFully(fds[1], &header, sizeof header) &&
        writeFully(fds[1], result.energies.data(), result.energies.size() * sizeof(Energy)) &&
        writeFully(fds[1], result.days.data(), result.days.size() * sizeof(Energy)) &&
        (!result.limit || writeFully(fds[1], &*result.limit, sizeof(Energy)));
    ::_exit(ok ? 0 : 1);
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

std::optional<Compared> Comparison::energies(std::string* why) {
  if (pipe_ < 0) {
    if (why) *why = problem_.empty() ? "the run without Kelvane did not finish" : problem_;
    return std::nullopt;
  }
  Header header;
  Compared result;
  bool ok = readFully(pipe_, &header, sizeof header) && header.energies > 0 &&
            header.energies <= (1 << kMaxRanges) + 1 && header.days >= 0 && header.days <= 100000;
  if (ok) {
    result.energies.resize(static_cast<size_t>(header.energies));
    result.days.resize(static_cast<size_t>(header.days));
    ok = readFully(pipe_, result.energies.data(), result.energies.size() * sizeof(Energy)) &&
         readFully(pipe_, result.days.data(), result.days.size() * sizeof(Energy));
    if (ok && header.limit == 1) {
      Energy limit;
      ok = readFully(pipe_, &limit, sizeof limit);
      result.limit = limit;
    }
  }
  ::close(pipe_);
  pipe_ = -1;
  int status = 0;
  while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
  }
  child_ = -1;
  if (!ok) {
    problem_ = "the run without Kelvane did not finish";
    if (why) *why = problem_;
    return std::nullopt;
  }
  return result;
}

}  // namespace sim
