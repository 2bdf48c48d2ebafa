// The timeline of a run: every line as "YYYY-MM-DD HH:MM:SS KIND TEXT" in the device's local
// time, written as it happens, plus the records the expectations read (log lines and radio
// setter calls since the last mark). Lines come from any thread.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"

namespace sim {

class Timeline {
 public:
  // Lines go to `out` (may be null) and are kept for `lines()`. `flushEach`: flush after
  // every line (live use).
  explicit Timeline(std::FILE* out = stdout, bool flushEach = false);

  void setZone(const std::string& zone);
  // Sees every line as it is written, on the thread that made it and with the timeline's
  // lock held, and answers text to add to it. One at most, set before lines come.
  using Listener =
      std::function<std::string(double time, const std::string& kind, const std::string& text)>;
  void setListener(Listener listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
  }
  void add(const std::string& kind, const std::string& text);
  void radio(const ct::SetterCall& call);
  void log(const std::string& line);
  void trace(const std::string& text);

  // ---- What the expectations read ----
  void mark();
  int logCount(const std::string& text) const;
  int maxSets() const;
  int dataSets() const;

  std::vector<std::string> lines() const;
  std::vector<std::string> logLines() const;  // since the start
  void flush();

 private:
  // The local time of `date` as the lines show it (the mutex held).
  const std::string& stamp(double date);

  mutable std::mutex mutex_;
  std::FILE* out_;
  bool flushEach_;
  Listener listener_;
  std::unique_ptr<cal::Calendar> calendar_;
  std::string stamp_;  // the last stamp made, for the whole second stampSecond_
  double stampSecond_ = 0;
  bool stampValid_ = false;
  std::vector<std::string> lines_;
  std::vector<std::string> log_;
  size_t logMark_ = 0;
  int maxSets_ = 0, dataSets_ = 0;
};

}  // namespace sim
