// The timeline of a run: every line as "YYYY-MM-DD HH:MM:SS KIND TEXT" in the device's local
// time, written as it happens, plus the records the expectations read (log lines and radio
// setter calls since the last mark). Lines come from any thread.
//
// Local time is shown honestly across the zone's offset changes: a change gets a line of its
// own, "clock +02:00 -> +01:00", and a line whose local time occurs twice (the hour repeated
// when the clocks go back) carries its offset, "2026-10-25 02:30:00+02:00 ...", so that the
// second 02:30 does not read as time running backwards.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"

namespace date {
class time_zone;
}

namespace sim {

class Timeline {
 public:
  // Lines go to `out` (may be null) and are kept for `lines()`. `flushEach`: flush after
  // every line (live use).
  explicit Timeline(std::FILE* out = stdout, bool flushEach = false);

  // Colours what is written to `out` (the kept lines stay plain): FAILED in red, radio changes
  // in cyan, the change guard holding back in yellow. For a terminal only.
  void setColour(bool on);

  // The device's zone, from the clock's now on (the offset shown first is the one of now).
  void setZone(const std::string& zone);
  // The first moment after `after`, up to `until`, at which the zone's UTC offset changes.
  std::optional<double> nextOffsetChange(double after, double until) const;
  // Writes "clock OLD -> NEW" when the offset at the clock's now is not the one shown last.
  void showOffset();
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
  int offsetAt(double date) const;  // seconds east of UTC

  mutable std::mutex mutex_;
  std::FILE* out_;
  bool flushEach_;
  bool colour_ = false;
  Listener listener_;
  std::unique_ptr<cal::Calendar> calendar_;
  const date::time_zone* zone_ = nullptr;  // null: UTC
  int shownOffset_ = 0;
  std::string stamp_;  // the last stamp made, for the whole second stampSecond_
  double stampSecond_ = 0;
  bool stampValid_ = false;
  std::vector<std::string> lines_;
  std::vector<std::string> log_;
  size_t logMark_ = 0;
  int maxSets_ = 0, dataSets_ = 0;
};

}  // namespace sim
