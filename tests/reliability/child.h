// Helpers for tests that run their subject in other processes: a child that reports back a
// text, fresh temporary folders, and reading a whole file.
#pragma once

#include <functional>
#include <string>

namespace rel {

struct ChildResult {
  int status = 0;      // the exit status, or 128 + the signal that ended it
  std::string report;  // what the body answered
};

// Runs `body` in a forked child and answers its text and how the child ended. The child
// leaves without running the parent's exit handlers.
ChildResult inChild(const std::function<std::string()>& body);

// A new empty folder under `base` (when it is a folder, else the temporary folder), removed by
// the destructor.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelvane-rel", const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string readText(const std::string& file);

}  // namespace rel
