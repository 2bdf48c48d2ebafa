#include "sim/springboard/timeline.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/runloop.h"

namespace sim {

Timeline::Timeline(std::FILE* out, bool flushEach)
    : out_(out), flushEach_(flushEach), calendar_(std::make_unique<cal::Calendar>("UTC")) {}

void Timeline::setZone(const std::string& zone) {
  auto c = std::make_unique<cal::Calendar>(zone);
  std::lock_guard lock(mutex_);
  calendar_ = std::move(c);
  stampValid_ = false;
}

const std::string& Timeline::stamp(double date) {
  // The local time shown depends on the whole second only; lines mostly come in bursts of
  // one second.
  const double second = std::floor(date);
  if (!stampValid_ || second != stampSecond_) {
    stamp_ = calendar_->format(date);
    stampSecond_ = second;
    stampValid_ = true;
  }
  return stamp_;
}

void Timeline::add(const std::string& kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  const double now = clk::now();
  const std::string extra = listener_ ? listener_(now, kind, text) : std::string();
  const std::string& time = stamp(now);
  std::string line;
  line.reserve(time.size() + kind.size() + text.size() + extra.size() + 2);
  line.append(time).append(1, ' ').append(kind).append(1, ' ').append(text).append(extra);
  if (out_) {
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
    if (flushEach_) std::fflush(out_);
  }
  lines_.push_back(std::move(line));
}

void Timeline::radio(const ct::SetterCall& call) {
  std::string text;
  if (call.kind == ct::SetterCall::MaxRate) {
    text = std::string("max ") + ct::rateName(call.oldRate) + " -> " + ct::rateName(call.newRate);
  } else {
    text = std::string("data ") + (call.oldData ? "on" : "off") + " -> " +
           (call.newData ? "on" : "off");
  }
  {
    std::lock_guard lock(mutex_);
    ++(call.kind == ct::SetterCall::MaxRate ? maxSets_ : dataSets_);
  }
  add("radio", text);
}

void Timeline::log(const std::string& line) {
  {
    std::lock_guard lock(mutex_);
    log_.push_back(line);
  }
  add("log", line);
}

void Timeline::trace(const std::string& text) {
  add("trace", text);
}

void Timeline::mark() {
  std::lock_guard lock(mutex_);
  logMark_ = log_.size();
  maxSets_ = dataSets_ = 0;
}

int Timeline::logCount(const std::string& text) const {
  std::lock_guard lock(mutex_);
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
