/*
 * Runs test code or programs in forked processes and hands back their output and how they ended. A
 * one-shot call forks, lets the child send one text through a pipe, drains it and then reaps the
 * child. The longer-lived object holds three pipes to a program it has executed, and its waits
 * share one poll step that appends what arrives to two growing buffers. A descriptor of -1 marks a
 * closed stream, and a status below zero a process not yet reaped.
 */
#include "tests/reliability/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace rel {

ChildResult inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // Empties the stdio buffers first, since the fork copies them and pending text would otherwise
  // be printed by both processes.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    std::string text = body();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // _exit skips the stdio flush, so what the body printed has to be pushed out here.
    std::fflush(nullptr);
    ::_exit(0);
  }
  ::close(fds[1]);
  ChildResult result;
  char buf[4096];
  // Reads to the end of the pipe before waiting: a child whose report is larger than the pipe
  // holds would block in write and never exit.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.report.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A body that exits with 3 gives 3; one ended by SIGKILL (9) gives 128 + 9 = 137.
  result.status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

Process::Process(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::function<void()>& beforeExec) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that ended early must not end the test
  int in[2], out[2], err[2];
  // Close-on-exec drops the original pipe ends when the program starts, while the dup2 copies on
  // 0, 1 and 2 stay open. A stray copy of the input's write end would keep the program from seeing
  // end of input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> argvText = {program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::fflush(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    if (beforeExec) beforeExec();
    std::vector<char*> argv;
    for (std::string& a : argvText) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
}

Process::~Process() {
  closeInput();
  // Once reaped, the pid may belong to another process, so only an unreaped one is killed.
  if (pid_ > 0 && status_ < 0) {
    ::kill(pid_, SIGKILL);
    int s = 0;
    while (::waitpid(pid_, &s, 0) < 0 && errno == EINTR) {
    }
  }
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
}

bool Process::write(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void Process::closeInput() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void Process::signal(int sig) {
  if (pid_ > 0 && status_ < 0) ::kill(pid_, sig);
}

bool Process::waitFor(const std::string& text, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    // Searching the whole buffer from the last match finds text split over two reads. With "ok ok"
    // buffered, two waits for "ok" move the mark to 2, then 5.
    size_t at = out_.find(text, seen_);
    if (at != std::string::npos) {
      seen_ = at + text.size();
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || outFd_ < 0) return false;
    readSome(static_cast<int>(left.count()));
  }
}

int Process::finish(double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // Ends the program's input first, so one that reads until end of input can finish.
  closeInput();
  while (outFd_ >= 0 || errFd_ >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid_, SIGKILL);
      break;
    }
    readSome(static_cast<int>(left.count()));
  }
  if (status_ >= 0) return status_;
  int s = 0;
  while (::waitpid(pid_, &s, 0) < 0 && errno == EINTR) {
  }
  status_ = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + (WIFSIGNALED(s) ? WTERMSIG(s) : 0);
  return status_;
}

bool Process::readSome(int timeoutMs) {
  // poll skips negative descriptors, so a stream that has ended needs no special case.
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return false;
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fds[i].fd);
      (i == 0 ? outFd_ : errFd_) = -1;
      continue;
    }
    (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
  }
  return true;
}

// A file that cannot be opened gives an empty string.
std::string readText(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace rel
