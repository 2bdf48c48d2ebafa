/*
 * Builds the timeline: each event becomes a line of local time, kind and text, kept in memory and
 * also written to the output when there is one. Radio calls, log lines, traces and offset changes
 * all end in add(), which stamps and stores them. The zone, the cached stamp, the lines and the
 * counters are shared under one mutex. Since add() takes that mutex itself, the other methods
 * leave their own locked block before calling it. mark() starts a new counting span for the setter
 * and log counts without removing lines.
 */
#include "sim/springboard/timeline.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/foundation/runloop.h"
#include "sim/tool/colour.h"

namespace sim {
namespace {

// Rounds down rather than towards zero, so -0.5 falls in second -1, where a bare cast would give
// 0.
date::sys_seconds wholeSeconds(double date) {
  return date::sys_seconds{std::chrono::seconds{static_cast<long long>(std::floor(date))}};
}

// "+02:00", "-05:00", "+05:45", "+00:09:21" (a local mean time of old).
std::string offsetText(int seconds) {
  // The sign is taken from `seconds` and the digits from the absolute value: -12600 gives
  // "-03:30", with no minus sign in the minutes.
  const int a = std::abs(seconds);
  char buf[16];
  if (a % 60) {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", seconds < 0 ? '-' : '+', a / 3600,
                  a / 60 % 60, a % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", seconds < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  }
  return buf;
}

// The text of a line as a terminal shows it.
std::string painted(const std::string& kind, const std::string& text) {
  constexpr std::string_view kFailed = "FAILED";
  if (kind == "expect" && text.compare(0, kFailed.size(), kFailed) == 0) {
    return tool::paint(std::string(kFailed), tool::Colour::Red) + text.substr(kFailed.size());
  }
  constexpr std::string_view kUnchanged = " (unchanged)";
  // Only a radio line that reports a real change is coloured; the suffix tested here must match
  // the one Timeline::radio() appends.
  if (kind == "radio" &&
      !(text.size() >= kUnchanged.size() &&
        text.compare(text.size() - kUnchanged.size(), kUnchanged.size(), kUnchanged) == 0)) {
    return tool::paint(text, tool::Colour::Cyan);
  }
  // The change guard's answer when it holds a switch back.
  if (kind == "log" && text == "Kelvane: 0 can change") {
    return tool::paint(text, tool::Colour::Yellow);
  }
  return text;
}

}  // namespace

Timeline::Timeline(std::FILE* out, bool flushEach)
    : out_(out), flushEach_(flushEach), calendar_(std::make_unique<cal::Calendar>("UTC")) {}

void Timeline::setColour(bool on) {
  std::lock_guard lock(mutex_);
  colour_ = on;
}

void Timeline::setZone(const std::string& zone) {
  // The calendar and the zone are looked up before locking, so the mutex is held only for the
  // swap.
  auto c = std::make_unique<cal::Calendar>(zone);
  const date::time_zone* tz = nullptr;
  try {
    tz = date::locate_zone(zone);
  } catch (const std::exception&) {
    tz = nullptr;  // UTC, as the calendar reads it without a zone database
  }
  std::lock_guard lock(mutex_);
  calendar_ = std::move(c);
  zone_ = tz;
  // Takes the new zone's offset as already shown, so changing the zone does not itself make
  // showOffset() report a change. The cached stamp must go too, as it holds the old zone's time
  // for the same second.
  shownOffset_ = offsetAt(clk::now());
  stampValid_ = false;
}

// Reads `zone_` without locking; the callers here already hold the mutex.
int Timeline::offsetAt(double date) const {
  if (!zone_) return 0;
  return static_cast<int>(zone_->get_info(wholeSeconds(date)).offset.count());
}

std::optional<double> Timeline::nextOffsetChange(double after, double until) const {
  std::lock_guard lock(mutex_);
  if (!zone_ || !(until > after)) return std::nullopt;
  // Walks from one zone period to the next until the offset differs. A change exactly at `until`
  // still counts; one after it gives nothing.
  date::sys_info info = zone_->get_info(wholeSeconds(after));
  // Some transitions change only the name or the daylight flag; a century holds a few hundred.
  for (int i = 0; i < 1000; ++i) {
    const double end = static_cast<double>(info.end.time_since_epoch().count());
    if (end > until) return std::nullopt;
    date::sys_info next = zone_->get_info(info.end);
    if (next.offset != info.offset && end > after) return end;
    // A period that does not end later than the last would keep the walk in place, so it ends
    // here.
    if (next.end <= info.end) return std::nullopt;
    info = next;
  }
  return std::nullopt;
}

void Timeline::showOffset() {
  int now, shown;
  {
    std::lock_guard lock(mutex_);
    now = offsetAt(clk::now());
    shown = shownOffset_;
    shownOffset_ = now;
    stampValid_ = false;
  }
  // Added only on a difference, so repeated calls within one offset stay silent; going from +01:00
  // to +02:00 gives "+01:00 -> +02:00".
  if (now != shown) add("clock", offsetText(shown) + " -> " + offsetText(now));
}

// The caller must hold the mutex, and the reference answered is good only until the cached stamp
// is next rebuilt.
const std::string& Timeline::stamp(double date) {
  // The local time shown depends on the whole second only; lines mostly come in bursts of
  // one second.
  const double second = std::floor(date);
  if (!stampValid_ || second != stampSecond_) {
    stamp_ = calendar_->format(date);
    if (zone_) {
      const date::sys_seconds when = wholeSeconds(date);
      const date::local_seconds local = zone_->to_local(when);
      // When clocks go back, a local time such as 02:30 happens twice; the offset is appended
      // then, so "+02:00" and "+01:00" tell the two apart.
      if (zone_->get_info(local).result == date::local_info::ambiguous) {
        stamp_ += offsetText(offsetAt(date));
      }
    }
    stampSecond_ = second;
    stampValid_ = true;
  }
  return stamp_;
}

void Timeline::add(const std::string& kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  const double now = clk::now();
  // The listener runs with the mutex held and gets the same time as the stamp. What it answers is
  // appended to the line.
  const std::string extra = listener_ ? listener_(now, kind, text) : std::string();
  const std::string& time = stamp(now);
  std::string line;
  line.reserve(time.size() + kind.size() + text.size() + extra.size() + 2);
  line.append(time).append(1, ' ').append(kind).append(1, ' ').append(text).append(extra);
  if (out_) {
    if (colour_) {
      // Colour goes only to the output; the line kept below stays plain, so readers of lines()
      // never meet escape codes.
      std::fprintf(out_, "%s %s %s%s\n", time.c_str(), kind.c_str(), painted(kind, text).c_str(),
                   extra.c_str());
    } else {
      std::fputs(line.c_str(), out_);
      std::fputc('\n', out_);
    }
    if (flushEach_) std::fflush(out_);
  }
  lines_.push_back(std::move(line));
}

void Timeline::radio(const ct::SetterCall& call) {
  std::string text;
  bool unchanged;
  if (call.kind == ct::SetterCall::MaxRate) {
    text = std::string("max ") + ct::rateName(call.oldRate) + " -> " + ct::rateName(call.newRate);
    unchanged = call.oldRate == call.newRate;
  } else {
    text = std::string("data ") + (call.oldData ? "on" : "off") + " -> " +
           (call.newData ? "on" : "off");
    unchanged = call.oldData == call.newData;
  }
  if (unchanged) text += " (unchanged)";
  {
    std::lock_guard lock(mutex_);
    // Counts every setter call, also one that sets the value already in force.
    ++(call.kind == ct::SetterCall::MaxRate ? maxSets_ : dataSets_);
  }
  add("radio", text);
}

void Timeline::log(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    // Kept without time or kind, so logCount() can compare the bare text.
    log_.push_back(line);
  }
  add("log", line);
}

void Timeline::trace(const std::string& text) {
  add("trace", text);
}

void Timeline::mark() {
  std::lock_guard lock(mutex_);
  // Remembers a position instead of clearing the log, so logLines() still answers everything.
  logMark_ = log_.size();
  maxSets_ = dataSets_ = 0;
}

int Timeline::logCount(const std::string& text) const {
  std::lock_guard lock(mutex_);
  // Counts whole lines equal to `text`, not lines containing it, and only those logged since the
  // last mark().
  return static_cast<int>(std::count(log_.begin() + static_cast<long>(logMark_), log_.end(), text));
}

int Timeline::maxSets() const {
  std::lock_guard lock(mutex_);
  return maxSets_;
}

int Timeline::dataSets() const {
  std::lock_guard lock(mutex_);
  return dataSets_;
}

std::vector<std::string> Timeline::lines() const {
  std::lock_guard lock(mutex_);
  // Answers a copy made under the lock, so the caller can go through it while more lines are
  // added.
  return lines_;
}

std::vector<std::string> Timeline::logLines() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void Timeline::flush() {
  std::lock_guard lock(mutex_);
  if (out_) std::fflush(out_);
}

}  // namespace sim
