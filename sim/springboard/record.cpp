#include "sim/springboard/record.h"

#include <cmath>
#include <cstdlib>

#include "platform/foundation/calendar.h"
#include "sim/springboard/scenario.h"

namespace sim {
namespace {

using kelvane::why::Occasion;
using kelvane::why::Reason;

uint8_t rateBit(ct::Rate r) {
  switch (r) {
    case ct::Rate::R2G:
      return 1;
    case ct::Rate::R3G:
      return 2;
    case ct::Rate::R4G:
      return 4;
    case ct::Rate::Unknown:
      break;
  }
  return 0;
}

std::optional<ct::Rate> rateWord(std::string_view w) {
  if (w == "2G") return ct::Rate::R2G;
  if (w == "3G") return ct::Rate::R3G;
  if (w == "4G") return ct::Rate::R4G;
  if (w == "unknown") return ct::Rate::Unknown;
  return std::nullopt;
}

// The words of a radio line: "max OLD -> NEW" or "data OLD -> NEW".
struct RadioLine {
  bool max = false;
  std::string from, to;
};

std::optional<RadioLine> radioLine(std::string_view text) {
  RadioLine r;
  size_t sp = text.find(' ');
  size_t arrow = text.find(" -> ");
  if (sp == std::string_view::npos || arrow == std::string_view::npos || arrow < sp) {
    return std::nullopt;
  }
  std::string_view what = text.substr(0, sp);
  if (what != "max" && what != "data") return std::nullopt;
  r.max = what == "max";
  r.from = std::string(text.substr(sp + 1, arrow - sp - 1));
  std::string_view rest = text.substr(arrow + 4);
  r.to = std::string(rest.substr(0, rest.find(' ')));
  return r;
}

void applyRadio(PhoneState& s, bool max, const std::string& value) {
  if (max) {
    if (auto r = rateWord(value)) s.max = *r;
  } else {
    s.data = value == "on";
  }
}

}  // namespace

std::string durationText(double seconds) {
  long s = std::lround(std::max(0.0, seconds));
  std::string out;
  const std::pair<long, char> units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
  for (const auto& [size, unit] : units) {
    if (s >= size) {
      out += std::to_string(s / size) + unit;
      s %= size;
    }
  }
  return out.empty() ? "0s" : out;
}

std::optional<Why> parseWhy(std::string_view trace) {
  return kelvane::why::parse(trace);
}

std::string occasionText(const Why& w) {
  std::string base;
  switch (w.occasion) {
    case Occasion::Lock:
      base = w.after >= 0 && !w.retry ? "lock after " + std::to_string(w.after) + " s" : "lock";
      break;
    case Occasion::Unlock:
      base = "unlock";
      break;
    case Occasion::WiFiReached:
      base = "Wi-Fi reached";
      break;
    case Occasion::WiFiLost:
      base = "Wi-Fi connection lost";
      break;
    case Occasion::WiFiOff:
      base = "Wi-Fi switched off";
      break;
    case Occasion::ForcedRaise:
      base = "forced raise";
      break;
    case Occasion::ScheduleRemoved:
      base = "schedule removed";
      break;
    case Occasion::HostStops:
      base = "the host stops";
      break;
    case Occasion::Schedule:
      base = "schedule " + std::to_string(w.record) + "'s " + (w.onTime ? "on" : "off") + " time";
      break;
    case Occasion::None: {
      // A word this reader does not know is shown as the library wrote it.
      const std::string_view written = kelvane::why::field(w, "occasion");
      base = written.empty() || written == "none" ? "no occasion named" : std::string(written);
      break;
    }
  }
  return w.retry ? "retry of " + base : base;
}

std::string reasonText(const Why& w) {
  switch (w.reason) {
    case Reason::MyWi:
      return "MyWi sharing";
    case Reason::Call:
      return "call";
    case Reason::Tethering:
      return "tethering";
    case Reason::Downloads:
      return "downloads";
    case Reason::App:
      return "marked app " + w.app;
    case Reason::Airplane:
      return "airplane mode";
    case Reason::FaceTime:
      return "FaceTime";
    case Reason::Charging:
      return "charging";
    case Reason::None:
      break;
  }
  return std::string(kelvane::why::field(w, "reason"));
}

std::string skippedLine(const Why& w) {
  return occasionText(w) + ": " + reasonText(w);
}

std::string thenText(const Why& w) {
  return w.then == "turnOnDateLate" ? "forced raise" : "tried again";
}

ct::Rate PhoneState::technology() const {
  const ct::Rate order[] = {ct::Rate::R4G, ct::Rate::R3G, ct::Rate::R2G};
  for (ct::Rate r : order) {
    if (max != ct::Rate::Unknown && static_cast<int>(r) > static_cast<int>(max)) continue;
    if (supported & rateBit(r)) return r;
  }
  return ct::Rate::R2G;
}

PhoneState phoneStateOf(const Device& device) {
  PhoneState s;
  ct::RadioState radio = device.radio();
  s.max = radio.maxRate;
  s.data = radio.dataEnabled;
  s.supported = 0;
  for (ct::Rate r : radio.supported) s.supported |= rateBit(r);
  LinkState link = device.link();
  s.wifiPower = link.wifiPower;
  s.associated = link.associated;
  s.internet = link.internet;
  s.airplane = link.airplane;
  s.locked = device.locked();
  s.call = device.call();
  s.tethering = device.tethering();
  s.ac = device.onAC();
  s.downloads = device.downloads();
  return s;
}

void applyStatement(PhoneState& s, std::string_view statement) {
  // Locks are most of what a busy timeline holds.
  if (statement == "lock") {
    s.locked = true;
    return;
  }
  if (statement == "unlock") {
    s.locked = false;
    return;
  }
  std::vector<scn::Error> errors;
  auto st = scn::parseLine(statement, 1, errors);
  if (!st) return;
  const scn::Action& a = st->action;
  if (auto* r = std::get_if<scn::Radio>(&a)) {
    if (r->max) s.max = *r->max;
    if (r->data) s.data = *r->data;
    if (r->supported) {
      s.supported = 0;
      for (ct::Rate rate : *r->supported) s.supported |= rateBit(rate);
    }
  } else if (auto* p = std::get_if<scn::WifiPower>(&a)) {
    s.wifiPower = p->on;
    if (!p->on) s.associated = s.internet = false;
  } else if (auto* j = std::get_if<scn::WifiJoin>(&a)) {
    if (s.wifiPower) {
      s.associated = true;
      s.internet = j->internet;
    }
  } else if (std::holds_alternative<scn::WifiLeave>(a)) {
    s.associated = s.internet = false;
  } else if (auto* l = std::get_if<scn::LockState>(&a)) {
    if (l->state == 0 || l->state == 1) s.locked = l->state == 0;
  } else if (auto* c = std::get_if<scn::Call>(&a)) {
    s.call = c->state;
  } else if (auto* ap = std::get_if<scn::Airplane>(&a)) {
    s.airplane = ap->on;
  } else if (auto* t = std::get_if<scn::Tethering>(&a)) {
    s.tethering = t->on;
  } else if (auto* pw = std::get_if<scn::Power>(&a)) {
    s.ac = pw->on;
  } else if (auto* d = std::get_if<scn::Downloads>(&a)) {
    s.downloads = d->count;
  }
}

RunRecord::RunRecord(bool keepSpans) : keepSpans_(keepSpans) {}

void RunRecord::onSpan(std::function<void(const Span&)> sink) {
  std::lock_guard lock(mutex_);
  sink_ = std::move(sink);
}

void RunRecord::begin(double time, const PhoneState& state) {
  std::lock_guard lock(mutex_);
  startIfNeeded(time, &state);
}

void RunRecord::startIfNeeded(double time, const PhoneState* state) {
  if (started_) return;
  started_ = true;
  start_ = spanStart_ = finish_ = time;
  state_ = state ? *state : phoneStateOf(Device::shared());
}

void RunRecord::closeSpan(double time) {
  if (time <= spanStart_) return;
  Span span{spanStart_, time, state_};
  const double seconds = time - spanStart_;
  seconds_[static_cast<int>(state_.max)][state_.data ? 1 : 0] += seconds;
  if (state_.onWiFi()) onWiFi_ += seconds;
  if (sink_) sink_(span);
  if (keepSpans_) spans_.push_back(span);
  spanStart_ = time;
}

void RunRecord::setState(double time, const PhoneState& next) {
  if (next == state_) return;
  closeSpan(time);
  state_ = next;
}

void RunRecord::count(std::vector<std::pair<std::string, int>>& counts, const std::string& key) {
  for (auto& [k, n] : counts) {
    if (k == key) {
      ++n;
      return;
    }
  }
  counts.emplace_back(key, 1);
}

RunRecord::LineInfo RunRecord::line(double time, const std::string& kind, const std::string& text) {
  std::lock_guard lock(mutex_);
  if (ended_) return {};
  LineInfo info;
  if (kind == "radio") {
    auto r = radioLine(text);
    if (!started_ && r) {
      // The setter has changed the radio already: the phone started as the line's OLD says.
      PhoneState first = phoneStateOf(Device::shared());
      applyRadio(first, r->max, r->from);
      startIfNeeded(time, &first);
    }
    startIfNeeded(time, nullptr);
    if (r) {
      PhoneState next = state_;
      applyRadio(next, r->max, r->to);
      setState(time, next);
    }
    std::string reason;
    auto it = pendingSwitch_.find(std::this_thread::get_id());
    if (it != pendingSwitch_.end()) {
      info.why = std::move(it->second);
      pendingSwitch_.erase(it);
      reason = occasionText(*info.why);
      info.suffix = " (" + reason + ")";
      count(switches_, reason);
    }
    if (keepSpans_) {
      marks_.push_back(Mark{
          Mark::Radio, time, text, std::move(reason),
          info.why ? std::string(kelvane::why::field(*info.why, "occasion")) : std::string(), 0});
    }
    return info;
  }
  startIfNeeded(time, nullptr);
  if (kind == "event") {
    PhoneState next = state_;
    applyStatement(next, text);
    setState(time, next);
  } else if (kind == "held" || kind == "skipped") {
    auto it = heldLine_.find(std::this_thread::get_id());
    if (it != heldLine_.end()) {
      info.why = std::move(it->second);
      heldLine_.erase(it);
    }
  } else if (kind == "expect" && text.rfind("FAILED ", 0) == 0 && keepSpans_) {
    marks_.push_back(Mark{Mark::Failed, time, text, "", "", 0});
  }
  return info;
}

std::optional<std::string> RunRecord::trace(double time, const std::string& text) {
  auto why = parseWhy(text);
  if (!why) return std::nullopt;
  std::lock_guard lock(mutex_);
  startIfNeeded(time, nullptr);
  switch (why->kind) {
    case Why::Switch:
      pendingSwitch_[std::this_thread::get_id()] = std::move(*why);
      return std::nullopt;
    case Why::Status:
      status_ = std::move(*why);
      return std::nullopt;
    case Why::Skipped:
      // Its line is the host's to add (skippedLine); the line picks the text up.
      if (keepSpans_) {
        marks_.push_back(
            Mark{Mark::Skipped, time, skippedLine(*why), reasonText(*why), occasionText(*why), 0});
      }
      heldLine_[std::this_thread::get_id()] = std::move(*why);
      return std::nullopt;
    case Why::Held:
      break;
  }
  if (!calendar_ || calendar_->zoneName() != cal::systemTimeZone()) {
    calendar_ = std::make_unique<cal::Calendar>(cal::systemTimeZone());
  }
  std::string line = occasionText(*why) + ": " + reasonText(*why) + "; " + thenText(*why) + " at " +
                     calendar_->format(time + why->in) + " (in " + durationText(why->in) + ")";
  count(held_, reasonText(*why));
  if (keepSpans_) {
    marks_.push_back(
        Mark{Mark::Held, time, line, reasonText(*why), occasionText(*why), time + why->in});
  }
  heldLine_[std::this_thread::get_id()] = std::move(*why);
  return line;
}

void RunRecord::end(double time) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  startIfNeeded(time, nullptr);
  closeSpan(time);
  finish_ = std::max(time, spanStart_);
  ended_ = true;
}

double RunRecord::start() const {
  std::lock_guard lock(mutex_);
  return start_;
}
double RunRecord::finish() const {
  std::lock_guard lock(mutex_);
  return finish_;
}
double RunRecord::secondsIn(ct::Rate max, bool data) const {
  std::lock_guard lock(mutex_);
  return seconds_[static_cast<int>(max)][data ? 1 : 0];
}
double RunRecord::secondsOnWiFi() const {
  std::lock_guard lock(mutex_);
  return onWiFi_;
}
std::vector<std::pair<std::string, int>> RunRecord::switchesByOccasion() const {
  std::lock_guard lock(mutex_);
  return switches_;
}
std::vector<std::pair<std::string, int>> RunRecord::heldByReason() const {
  std::lock_guard lock(mutex_);
  return held_;
}
std::optional<Why> RunRecord::takeStatus() {
  std::lock_guard lock(mutex_);
  std::optional<Why> s = std::move(status_);
  status_.reset();
  return s;
}

}  // namespace sim
