// Helpers for tests that run their subject in other processes: a child that reports back a
// text, a program with pipes to its standard streams, and reading a whole file. Temporary
// folders are in tests/support/temp_dir.h.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace rel {

struct ChildResult {
  int status = 0;      // the exit status, or 128 + the signal that ended it
  std::string report;  // what the body answered
};

// Runs `body` in a forked child and answers its text and how the child ended. The child
// leaves without running the parent's exit handlers.
ChildResult inChild(const std::function<std::string()>& body);

// A program run with pipes to its standard streams (and `env` added to its environment).
// The destructor kills it when it is still running.
class Process {
 public:
  // `beforeExec` runs in the child just before the program starts (limits, signals).
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::vector<std::string>& env = {}, const std::function<void()>& beforeExec = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Writes to its standard input (false when it is closed).
  bool write(const std::string& text);
  void closeInput();
  void signal(int sig);
  // Reads standard output until it holds `text` after what earlier waits found; false after
  // `seconds` without it (or at its end). A time limit for a test that waits for an event.
  bool waitFor(const std::string& text, double seconds = 30);
  // Reads both streams to their end and waits for the process; answers its exit status (or
  // 128 + the signal that ended it).
  int finish(double seconds = 60);
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  bool readSome(int timeoutMs);
  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  int status_ = -1;
  size_t seen_ = 0;  // how much of `out_` earlier waits consumed
  std::string out_, err_;
};

std::string readText(const std::string& file);

}  // namespace rel
