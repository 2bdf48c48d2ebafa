/*
 * Keeps every device path below one root folder and passes log and trace text to callbacks that
 * the host installs. The root and both callbacks sit in one process-wide record. File checks and
 * library loads go through sys::devicePath first; an empty result means the path was refused, and
 * they answer false or nullptr without touching the disk. NSLog feeds sys::log, and a failed load
 * is reported through sys::trace.
 */
#include "platform/foundation/system.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

struct State {
  std::mutex mutex;
  std::string root = ".";
  std::function<void(const std::string&)> logSink;
  std::function<void(const std::string&)> traceSink;
};

// Created on first use and never deleted, so a log call from a static destructor at exit still
// finds a live mutex.
State& state() {
  static State* s = new State;  // lives for the whole process
  return *s;
}

}  // namespace

namespace sys {

// Trailing slashes go because device paths bring their own: "/tmp/phone/" plus "/var" becomes
// "/tmp/phone/var".
void setDeviceRoot(std::string root) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::lock_guard lock(state().mutex);
  state().root = std::move(root);
}

const std::string& deviceRoot() {
  // The root is set once by the host before anything runs; readers take the stored string.
  return state().root;
}

std::string devicePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return {};
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    // Whole components are compared, so "/a/../b" is refused while "/a/..b" passes.
    if (path.substr(start, end - start) == "..") return {};
    start = end + 1;
  }
  return deviceRoot() + std::string(path);
}

void setLogSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(state().mutex);
  state().logSink = std::move(sink);
}

void log(const std::string& line) {
  // The sink is copied under the lock and called after it is released. std::mutex is not
  // recursive, so a sink that logs or installs another sink would otherwise deadlock.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(state().mutex);
    sink = state().logSink;
  }
  if (sink) {
    sink(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

void setTraceSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(state().mutex);
  state().traceSink = std::move(sink);
}

bool traceEnabled() {
  std::lock_guard lock(state().mutex);
  return static_cast<bool>(state().traceSink);
}

void trace(const std::string& text) {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(state().mutex);
    sink = state().traceSink;
  }
  if (sink) sink(text);
}

}  // namespace sys

void NSLog(const char* format, ...) {
  // Most lines fit the buffer on the stack: formatted once; longer ones are formatted again.
  char small[512];
  va_list args;
  va_start(args, format);
  va_list copy;
  // vsnprintf uses up the list it is given; the copy keeps args fresh for the second pass.
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string line;
  // n excludes the terminating NUL: 511 characters fit here, 512 take the second pass. An empty or
  // failed format logs an empty line.
  if (n > 0 && static_cast<size_t>(n) < sizeof small) {
    line.assign(small, static_cast<size_t>(n));
  } else if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    line.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(args);
  sys::log(line);
}

bool fileExistsAtPath(std::string_view devicePath) {
  std::string p = sys::devicePath(devicePath);
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0;
}

void* dlopenDevice(std::string_view devicePath, int mode) {
  std::string p = sys::devicePath(devicePath);
  if (p.empty()) return nullptr;
  void* handle = ::dlopen(p.c_str(), mode);
  if (!handle) {
    const char* err = dlerror();
    sys::trace(std::string("dlopen failed: ") + (err ? err : p));
  }
  return handle;
}
