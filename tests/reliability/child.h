// Helpers for tests that run their subject in other processes: a child that reports back a
// text, and reading a whole file. Temporary folders are in tests/support/temp_dir.h.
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

std::string readText(const std::string& file);

}  // namespace rel
