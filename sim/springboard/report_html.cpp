#include "sim/springboard/report_html.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "platform/foundation/calendar.h"
#include "sim/springboard/json_timeline.h"
#include "sim/springboard/summary.h"

namespace sim {
namespace {

struct Lane {
  const char* id;
  const char* title;
};
constexpr Lane kLanes[] = {{"lock", "lock"},          {"wifi", "Wi-Fi"},
                           {"call", "calls"},         {"held", "guard holds"},
                           {"rate", "maximum rate"},  {"data", "cellular data"},
                           {"schedule", "schedules"}, {"settings", "settings"}};
constexpr int kLaneCount = sizeof kLanes / sizeof kLanes[0];

int laneIndex(const char* id) {
  for (int i = 0; i < kLaneCount; ++i) {
    if (std::string(kLanes[i].id) == id) return i;
  }
  return 0;
}

std::string num(double v, int digits = 2) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

std::string hhmm(const cal::Calendar& c, double t) {
  const cal::DateComponents d = c.components(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d", d.hour, d.minute);
  return buf;
}

// A stretch of one lane with one value (0: nothing drawn).
struct Stretch {
  double from, to;
  int value;
  std::string cls, title;
};

std::vector<Stretch> stretches(const std::vector<Span>& spans,
                               const std::function<int(const PhoneState&)>& value,
                               const std::function<std::string(int)>& cls,
                               const std::function<std::string(int)>& title) {
  std::vector<Stretch> out;
  for (const Span& s : spans) {
    const int v = value(s.state);
    if (!out.empty() && out.back().value == v && out.back().to >= s.from) {
      out.back().to = s.to;
      continue;
    }
    out.push_back(Stretch{s.from, s.to, v, "", ""});
  }
  std::vector<Stretch> drawn;
  for (Stretch& s : out) {
    if (s.value == 0) continue;
    s.cls = cls(s.value);
    s.title = title(s.value);
    drawn.push_back(std::move(s));
  }
  return drawn;
}

const char* rateClass(int v) {
  switch (v) {
    case 4:
      return "r4";
    case 3:
      return "r3";
    case 2:
      return "r2";
  }
  return "ru";
}

// Local midnights from the day of `start` to the one after `finish`.
std::vector<double> dayStarts(const cal::Calendar& c, double start, double finish, size_t maxDays) {
  std::vector<double> days;
  cal::DateComponents d = c.components(start);
  for (int i = 0; days.size() <= maxDays; ++i) {
    double t = c.dateFromLocal(d.year, d.month, d.day + i, 0, 0, 0).value_or(start);
    days.push_back(t);
    if (i > 0 && t >= finish) break;
  }
  if (days.size() < 2) days.push_back(days.back() + 86400);
  return days;
}

// The moment within [from, to) at which the zone's offset changes, if it does.
std::optional<double> clockChange(const cal::Calendar& c, double from, double to) {
  const long before = utcOffset(c, from), after = utcOffset(c, to - 1);
  if (before == after) return std::nullopt;
  double lo = from, hi = to - 1;  // offset(lo) == before, offset(hi) != before
  while (hi - lo > 1) {
    const double mid = std::floor((lo + hi) / 2);
    (utcOffset(c, mid) == before ? lo : hi) = mid;
  }
  return hi;
}

// What one day's row holds, lane by lane, in minutes from the day's start.
class Day {
 public:
  Day(double from, double to) : from_(from), to_(to) {}

  double minutes(double t) const { return (std::clamp(t, from_, to_) - from_) / 60; }
  double length() const { return to_ - from_; }
  bool holds(double t) const { return t >= from_ && t < to_; }
  bool overlaps(double a, double b) const { return a < to_ && b > from_; }

  void stretch(int lane, const Stretch& s, const std::string& reason) {
    const double x0 = minutes(s.from), x1 = minutes(s.to);
    lanes_[lane] += "<rect class=\"" + s.cls + "\" x=\"" + num(x0) + "\" y=\"0\" width=\"" +
                    num(std::max(x1 - x0, 0.5)) + "\" height=\"10\" data-reason=\"" +
                    escapeHtml(reason) + "\"/>";
  }
  // A change at one moment: a line that keeps its width at any scale, and a wider invisible
  // one around it for the pointer and the finger.
  void tick(int lane, double t, const std::string& cls, const std::string& reason) {
    const std::string x = num(minutes(t));
    const std::string at = "x1=\"" + x + "\" x2=\"" + x + "\" y1=\"0\" y2=\"10\"";
    lanes_[lane] += "<line class=\"change " + cls + "\" " + at +
                    " vector-effect=\"non-scaling-stroke\"/><line class=\"hit\" " + at +
                    " vector-effect=\"non-scaling-stroke\" data-reason=\"" + escapeHtml(reason) +
                    "\"/>";
  }
  void marker(double t) {
    for (std::string& lane : lanes_) {
      const std::string x = num(minutes(t));
      lane += "<line class=\"clock\" x1=\"" + x + "\" x2=\"" + x +
              "\" y1=\"0\" y2=\"10\" vector-effect=\"non-scaling-stroke\"/>";
    }
  }
  const std::string& lane(int i) const { return lanes_[i]; }

 private:
  double from_, to_;
  std::string lanes_[kLaneCount];
};

std::string summaryList(const std::vector<std::string>& lines) {
  std::string out = "<dl>";
  for (const std::string& line : lines) {
    std::string rest = line.rfind("summary ", 0) == 0 ? line.substr(8) : line;
    const size_t colon = rest.find(": ");
    std::string topic = colon == std::string::npos ? "" : rest.substr(0, colon);
    std::string text = colon == std::string::npos ? rest : rest.substr(colon + 2);
    out += "<dt>" + escapeHtml(topic) + "</dt><dd>" + escapeHtml(text) + "</dd>";
  }
  return out + "</dl>";
}

// One day's energy: a bar with Kelvane and one without, each split into its parts, on a
// scale shared by every day of the run.
std::string energyBars(const Energy& with, const Energy& without, double scaleMj) {
  auto bar = [scaleMj](const char* who, const Energy& e) {
    const std::pair<const char*, double> parts[] = {{"paging", e.pagingMj},
                                                    {"bursts", e.burstsMj},
                                                    {"calls", e.callsMj},
                                                    {"downloads", e.downloadsMj},
                                                    {"switches", e.switchesMj}};
    std::string out = "<div class=\"bar\" data-who=\"" + std::string(who) + "\">";
    for (const auto& [part, mj] : parts) {
      if (mj <= 0) continue;
      out += "<span class=\"e-" + std::string(part) +
             "\" style=\"width:" + num(100 * mj / scaleMj, 3) + "%\" data-reason=\"" + who + ": " +
             part + " " + mwhText(mj / 3600) + "\"></span>";
    }
    return out + "<em>" + std::string(who) + " " + mwhText(e.totalMWh()) + "</em></div>";
  };
  return bar("with Kelvane", with) + bar("without", without);
}

constexpr const char* kStyle = R"(
:root { color-scheme: light dark; --fg: #1b1b1b; --muted: #555; --bg: #fafafa; --card: #fff;
  --line: #d8d8d8; --track: #eeeeee; --tick: #1b1b1b; --lock: #4d4d4d; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #ececec; --muted: #b0b0b0; --bg: #121212; --card: #1d1d1d; --line: #3a3a3a;
    --track: #2b2b2b; --tick: #f4f4f4; --lock: #c8c8c8; }
}
* { box-sizing: border-box; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; padding: 12px; color: var(--fg);
  background: var(--bg); }
h1 { font-size: 18px; margin: 0 0 6px; overflow-wrap: anywhere; }
h2 { font-size: 16px; margin: 14px 0 2px; overflow-wrap: anywhere; }
p { margin: 4px 0; }
.legend { display: flex; flex-wrap: wrap; gap: 4px 12px; font-size: 12px; margin: 6px 0 10px; }
.legend span { white-space: nowrap; }
.legend i { display: inline-block; width: 12px; height: 10px; margin-right: 4px;
  vertical-align: -1px; border-radius: 2px; }
.run-body { display: grid; grid-template-columns: minmax(0, 1fr); gap: 12px; }
@media (min-width: 1100px) { .run-body { grid-template-columns: minmax(0, 1fr) 340px; } }
.days, .summary { background: var(--card); border: 1px solid var(--line); padding: 8px;
  min-width: 0; }
.summary { font-size: 13px; overflow-wrap: anywhere; }
.summary h3 { font-size: 15px; margin: 4px 0; }
.summary dt { font-weight: 600; margin-top: 6px; }
.summary dd { margin: 0 0 0 10px; }
.day { margin: 0 0 12px; }
.day-head { font-weight: 600; font-size: 13px; }
.day-head .clock-note { font-weight: 400; color: var(--muted); }
.row { display: grid; grid-template-columns: 6.2em minmax(0, 1fr); align-items: center;
  min-height: 14px; }
.row > b { font-size: 11px; font-weight: 400; color: var(--muted); white-space: nowrap;
  overflow: hidden; text-overflow: ellipsis; }
.box { position: relative; min-width: 0; }
.box svg { display: block; height: 12px; background: var(--track); }
.hours { height: 14px; font-size: 10px; color: var(--muted); }
.hours span { position: absolute; top: 0; transform: translateX(-50%); }
.hours span.edge { transform: none; }
@media (max-width: 599px) { .hours span.minor { display: none; } }
.bar { display: flex; height: 10px; margin: 2px 0; align-items: center; }
.bar span { display: block; height: 10px; }
.bar em { font-style: normal; font-size: 10px; color: var(--muted); margin-left: 4px;
  white-space: nowrap; }
.locked { fill: var(--lock); } .i-locked { background: var(--lock); }
.wifi, .i-wifi { fill: #009e73; background: #009e73; }
.wifi-joined { fill: #009e73; fill-opacity: 0.35; } .i-wifi-joined { background: #009e7359; }
.call, .i-call { fill: #d55e00; background: #d55e00; }
.held, .i-held { fill: #cc79a7; background: #cc79a7; }
.r4, .i-r4 { fill: #0072b2; background: #0072b2; }
.r3, .i-r3 { fill: #56b4e9; background: #56b4e9; }
.r2, .i-r2 { fill: #e69f00; background: #e69f00; }
.ru, .i-ru { fill: #999; background: #999; }
.data-on, .i-data-on { fill: #332288; background: #332288; }
@media (prefers-color-scheme: dark) { .data-on, .i-data-on { fill: #8877dd; background: #8877dd; } }
.airplane { fill: #f0e442; stroke: #8a7d00; stroke-width: 1; vector-effect: non-scaling-stroke; }
.i-airplane { background: #f0e442; outline: 1px solid #8a7d00; outline-offset: -1px; }
.change { stroke: var(--tick); stroke-width: 2; } .change.schedule { stroke: #cc79a7; }
.change.settings, .i-settings { stroke: #882255; background: #882255; }
.change.skipped { stroke-dasharray: 2 2; } .i-skipped { background: repeating-linear-gradient(90deg, var(--tick) 0 2px, transparent 2px 4px); }
@media (prefers-color-scheme: dark) { .change.settings, .i-settings { stroke: #ee88bb; background: #ee88bb; } }
.i-change { background: var(--tick); width: 3px !important; }
.hit { stroke: transparent; stroke-width: 14; cursor: help; }
.clock { stroke: var(--muted); stroke-width: 1; stroke-dasharray: 2 2; }
.i-clock { border-left: 1px dashed var(--muted); width: 1px !important; }
.e-paging, .i-e-paging { background: #0072b2; } .e-bursts, .i-e-bursts { background: #e69f00; }
.e-calls, .i-e-calls { background: #d55e00; } .e-downloads, .i-e-downloads { background: #cc79a7; }
.e-switches, .i-e-switches { background: #999; }
[data-reason] { cursor: help; }
rect[data-reason]:hover { stroke: var(--tick); stroke-width: 1; vector-effect: non-scaling-stroke; }
#tip { position: absolute; background: #222; color: #fff; padding: 4px 8px; border-radius: 4px;
  font-size: 12px; max-width: min(420px, 90vw); z-index: 2; }
)";

constexpr const char* kScript = R"(
(function () {
  var root = document.documentElement;
  window.addEventListener('error', function (e) {
    root.setAttribute('data-kelvane-report', 'error: ' + e.message);
  });
  try {
    var tip = document.getElementById('tip');
    var shown = null;
    function show(el, x, y) {
      tip.textContent = el.getAttribute('data-reason');
      tip.hidden = false;
      var w = tip.offsetWidth;
      var left = Math.min(x + 12, window.scrollX + document.documentElement.clientWidth - w - 4);
      tip.style.left = Math.max(window.scrollX + 2, left) + 'px';
      tip.style.top = (y + 14) + 'px';
      shown = el;
    }
    var marks = document.querySelectorAll('[data-reason]');
    for (var i = 0; i < marks.length; i++) {
      marks[i].addEventListener('mouseenter', function (e) { show(this, e.pageX, e.pageY); });
      marks[i].addEventListener('mousemove', function (e) { show(this, e.pageX, e.pageY); });
      marks[i].addEventListener('mouseleave', function () { tip.hidden = true; shown = null; });
      // A tap shows the reason and keeps it until the next tap elsewhere.
      marks[i].addEventListener('click', function (e) {
        e.stopPropagation();
        show(this, e.pageX, e.pageY);
      });
    }
    document.addEventListener('click', function () { tip.hidden = true; shown = null; });

    var lanes = {};
    var found = document.querySelectorAll('[data-lane]');
    for (var j = 0; j < found.length; j++) lanes[found[j].getAttribute('data-lane')] = true;
    root.setAttribute('data-lanes', Object.keys(lanes).sort().join(' '));
    root.setAttribute('data-reasons', String(marks.length));

    // What the browser laid out, for the tests: the window, the widest element, whether each
    // day's last change is inside the window, and each day's drawn length in hours.
    var width = document.documentElement.clientWidth;
    var widest = 0, all = document.body.querySelectorAll('*');
    for (var k = 0; k < all.length; k++) {
      if (all[k].id === 'tip') continue;
      widest = Math.max(widest, all[k].getBoundingClientRect().right);
    }
    widest = Math.max(widest, document.documentElement.scrollWidth);
    root.setAttribute('data-window', String(width));
    root.setAttribute('data-widest', String(Math.ceil(widest)));
    var days = document.querySelectorAll('.day'), inside = [], hours = [], perHour = 0;
    for (var d = 0; d < days.length; d++) {
      var svg = days[d].querySelector('svg');
      if (!svg) continue;
      var h = parseFloat(days[d].getAttribute('data-hours'));
      perHour = Math.max(perHour, svg.getBoundingClientRect().width / h);
    }
    for (var n = 0; n < days.length; n++) {
      var ticks = days[n].querySelectorAll('line.change');
      var day = days[n].getAttribute('data-day');
      if (ticks.length) {
        var last = ticks[0].getBoundingClientRect();
        for (var t = 1; t < ticks.length; t++) {
          var r = ticks[t].getBoundingClientRect();
          if (r.left > last.left) last = r;
        }
        inside.push(day + '=' + (last.left >= 0 && last.right <= width ? 'yes' : 'no'));
      }
      var s = days[n].querySelector('svg');
      if (s && perHour > 0) {
        hours.push(day + '=' + (s.getBoundingClientRect().width / perHour).toFixed(2));
      }
    }
    root.setAttribute('data-last-inside', inside.join(' '));
    root.setAttribute('data-day-hours', hours.join(' '));
    root.setAttribute('data-kelvane-report', 'ready');
  } catch (e) {
    root.setAttribute('data-kelvane-report', 'error: ' + e.message);
  }
})();
)";

std::string legend() {
  const std::pair<const char*, const char*> items[] = {
      {"locked", "locked"},
      {"wifi", "on Wi-Fi"},
      {"wifi-joined", "joined, no internet"},
      {"call", "call"},
      {"held", "held by the guard until its retry"},
      {"r4", "4G"},
      {"r3", "3G"},
      {"r2", "2G"},
      {"ru", "automatic"},
      {"data-on", "data on"},
      {"airplane", "airplane mode"},
      {"change", "a change"},
      {"skipped", "a switch skipped"},
      {"settings", "a settings change"},
      {"clock", "a change of clock"},
      {"e-paging", "energy: idle paging"},
      {"e-bursts", "bursts"},
      {"e-calls", "calls"},
      {"e-downloads", "downloads"},
      {"e-switches", "changes of technology"}};
  std::string out = "<div class=\"legend\">";
  for (const auto& [cls, text] : items) {
    out += "<span><i class=\"i-" + std::string(cls) + "\"></i>" + text + "</span>";
  }
  return out + "<span>hover or tap a change or a stretch: why</span></div>";
}

std::string hoursRow(const cal::Calendar& c, double from, double to, double widthPercent) {
  std::string out =
      "<div class=\"row\"><b></b><div class=\"box hours\" style=\"width:" + num(widthPercent, 3) +
      "%\">";
  const cal::DateComponents d = c.components(from);
  for (int h = 0; h <= 24; h += 3) {
    auto t = c.dateFromLocal(d.year, d.month, d.day, h, 0, 0, true);
    if (!t || *t < from || *t > to) continue;
    const double at = 100 * (*t - from) / (to - from);
    const bool edge = h == 0 || h == 24;
    if (h == 24) continue;  // the next day's midnight starts the next row
    out += "<span class=\"" +
           std::string(edge    ? "edge"
                       : h % 6 ? "minor"
                               : "major") +
           "\" style=\"left:" + num(at, 3) + "%\">" + (h < 10 ? "0" : "") + std::to_string(h) +
           "</span>";
  }
  return out + "</div></div>";
}

}  // namespace

std::string escapeHtml(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string reportSection(const RunRecord& record, const HtmlFacts& facts) {
  const cal::Calendar calendar = cal::Calendar::system();
  const double start = record.start(), finish = std::max(record.finish(), record.start() + 1);
  const std::vector<double> starts = dayStarts(calendar, start, finish, facts.maxDays);
  std::vector<Day> days;
  for (size_t i = 0; i + 1 < starts.size(); ++i) days.emplace_back(starts[i], starts[i + 1]);
  const std::vector<Span>& spans = record.spans();
  bool used[kLaneCount] = {};

  auto span = [&](const char* lane, const Stretch& s, const std::string& reason) {
    used[laneIndex(lane)] = true;
    for (Day& d : days) {
      if (d.overlaps(s.from, s.to)) d.stretch(laneIndex(lane), s, reason);
    }
  };
  auto tick = [&](const char* lane, double t, const std::string& cls, const std::string& reason) {
    used[laneIndex(lane)] = true;
    for (Day& d : days) {
      if (d.holds(t)) d.tick(laneIndex(lane), t, cls, reason);
    }
  };
  auto when = [&](const Stretch& s) {
    return calendar.format(s.from) + " to " + calendar.format(s.to) + " (" +
           durationText(s.to - s.from) + ")";
  };
  // The reason of the radio line that began a stretch of the rate or data lane.
  auto startedBy = [&](double t, const char* setting) {
    for (const Mark& m : record.marks()) {
      if (m.kind == Mark::Radio && std::fabs(m.time - t) < 0.5 && m.text.rfind(setting, 0) == 0) {
        return ": " + (m.reason.empty() ? std::string("no reason named") : m.reason);
      }
    }
    return std::string();
  };

  for (const Stretch& s : stretches(
           spans, [](const PhoneState& p) { return p.locked ? 1 : 0; },
           [](int) { return std::string("locked"); }, [](int) { return std::string("locked"); })) {
    span("lock", s, "locked " + when(s));
  }
  for (const Stretch& s : stretches(
           spans,
           [](const PhoneState& p) { return p.onWiFi()                    ? 2
                                            : p.wifiPower && p.associated ? 1
                                                                          : 0; },
           [](int v) { return std::string(v == 2 ? "wifi" : "wifi-joined"); },
           [](int v) {
             return std::string(v == 2 ? "on Wi-Fi with internet" : "joined, no internet");
           })) {
    span("wifi", s, s.title + " " + when(s));
  }
  for (const Stretch& s : stretches(
           spans, [](const PhoneState& p) { return static_cast<int>(p.call); },
           [](int) { return std::string("call"); },
           [](int v) { return std::string("call ") + callStateName(static_cast<CallState>(v)); })) {
    span("call", s, s.title + " " + when(s));
  }
  for (const Stretch& s : stretches(
           spans,
           [](const PhoneState& p) {
             switch (p.max) {
               case ct::Rate::R4G:
                 return 4;
               case ct::Rate::R3G:
                 return 3;
               case ct::Rate::R2G:
                 return 2;
               case ct::Rate::Unknown:
                 break;
             }
             return 1;
           },
           [](int v) { return std::string(rateClass(v)); },
           [](int v) {
             return std::string("maximum rate ") + (v == 1 ? "automatic" : std::to_string(v) + "G");
           })) {
    span("rate", s, s.title + " " + when(s) + startedBy(s.from, "max"));
  }
  for (const Stretch& s : stretches(
           spans, [](const PhoneState& p) { return p.airplane ? 2
                                                   : p.data   ? 1
                                                              : 0; },
           [](int v) { return std::string(v == 2 ? "airplane" : "data-on"); },
           [](int v) {
             return std::string(v == 2 ? "airplane mode (data setting kept)" : "cellular data on");
           })) {
    span("data", s, s.title + " " + when(s) + (s.value == 1 ? startedBy(s.from, "data") : ""));
  }
  for (const Mark& m : record.marks()) {
    if (m.kind == Mark::Held) {
      const Stretch s{m.time, std::max(m.until, m.time + 60), 1, "held", ""};
      span("held", s, "held: " + m.text);
    } else if (m.kind == Mark::Radio) {
      const std::string why = m.reason.empty() ? "no reason named" : m.reason;
      const std::string title = calendar.format(m.time) + " radio " + m.text + " (" + why + ")";
      tick(m.text.rfind("max", 0) == 0 ? "rate" : "data", m.time, "", title);
      if (m.occasion == "schedule") tick("schedule", m.time, "schedule", title);
    } else if (m.kind == Mark::Skipped) {
      // A switch the settings left out (charging): drawn where the switch would have been.
      tick("rate", m.time, "skipped", calendar.format(m.time) + " skipped " + m.text);
    }
  }
  for (const auto& [time, statement] : facts.settings) {
    tick("settings", time, "settings", calendar.format(time) + " " + statement);
  }

  double longest = 0;
  for (const Day& d : days) longest = std::max(longest, d.length());
  double scaleMj = 0;
  const bool energy = !facts.withDays.empty() && !facts.withoutDays.empty();
  for (size_t i = 0; energy && i < days.size(); ++i) {
    if (i < facts.withDays.size()) scaleMj = std::max(scaleMj, facts.withDays[i].totalMj());
    if (i < facts.withoutDays.size()) scaleMj = std::max(scaleMj, facts.withoutDays[i].totalMj());
  }

  static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::string rows;
  for (size_t i = 0; i < days.size(); ++i) {
    Day& day = days[i];
    const double from = starts[i], to = starts[i + 1];
    cal::DateComponents d = calendar.components(from);
    char date[16];
    std::snprintf(date, sizeof date, "%04d-%02d-%02d", d.year, d.month, d.day);
    const double hours = (to - from) / 3600;
    std::string note;
    if (auto change = clockChange(calendar, from, to)) {
      day.marker(*change);
      // The old offset's reading of the moment: 02:00 (+01:00) became 03:00 (+02:00).
      const long before = utcOffset(calendar, *change - 1);
      note = " <span class=\"clock-note\">the clock went from " +
             hhmm(cal::Calendar("UTC"), *change + static_cast<double>(before)) + " (" +
             utcOffsetText(before) + ") to " + hhmm(calendar, *change) + " (" +
             utcOffsetText(utcOffset(calendar, *change)) + "): a " + num(hours, 0) +
             "-hour day</span>";
    }
    const double width = 100 * (to - from) / longest;
    rows += "<div class=\"day\" data-day=\"" + std::string(date) + "\" data-hours=\"" +
            num(hours, 2) + "\"><div class=\"day-head\">" + kWeekdays[(d.weekday + 6) % 7] + " " +
            date + note + "</div>";
    rows += hoursRow(calendar, from, to, width);
    for (int lane = 0; lane < kLaneCount; ++lane) {
      if (!used[lane]) continue;
      rows += "<div class=\"row\" data-lane=\"" + std::string(kLanes[lane].id) + "\"><b>" +
              kLanes[lane].title + "</b><div class=\"box\"><svg viewBox=\"0 0 " +
              num((to - from) / 60) +
              " 10\" preserveAspectRatio=\"none\" style=\"width:" + num(width, 3) + "%\">" +
              day.lane(lane) + "</svg></div></div>";
    }
    if (energy && scaleMj > 0) {
      const Energy with = i < facts.withDays.size() ? facts.withDays[i] : Energy{};
      const Energy without = i < facts.withoutDays.size() ? facts.withoutDays[i] : Energy{};
      rows += "<div class=\"row energy\"><b>energy</b><div class=\"box\">" +
              energyBars(with, without, scaleMj) + "</div></div>";
    }
    rows += "</div>";
  }

  std::string leftOut;
  for (int lane = 0; lane < kLaneCount; ++lane) {
    if (!used[lane]) leftOut += (leftOut.empty() ? "" : ", ") + std::string(kLanes[lane].title);
  }
  std::string notes;
  if (!leftOut.empty()) {
    notes += "<p class=\"left-out\">Left out, as nothing happened on them in this run: " + leftOut +
             ".</p>";
  }
  const size_t allDays = dayStarts(calendar, start, finish, 100000).size() - 1;
  if (allDays > days.size()) {
    notes += "<p>The first " + std::to_string(days.size()) + " of " + std::to_string(allDays) +
             " days are drawn; the summary covers the whole run.</p>";
  }
  return "<section class=\"run\" data-file=\"" + escapeHtml(facts.name) + "\"><h2>" +
         escapeHtml(facts.name) + "</h2><p>" + escapeHtml(calendar.format(start)) + " to " +
         escapeHtml(calendar.format(record.finish())) + " (" + escapeHtml(calendar.zoneName()) +
         ")</p><div class=\"run-body\"><div class=\"days\">" + notes + rows +
         "</div><aside class=\"summary\"><h3>Summary</h3>" + summaryList(facts.summary) +
         "</aside></div></section>";
}

std::string reportPage(const std::string& title, const std::vector<std::string>& sections) {
  std::string body;
  for (const std::string& s : sections) body += s;
  return "<!DOCTYPE html>\n<html lang=\"en\" data-kelvane-report=\"loading\"><head>"
         "<meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, "
         "initial-scale=1\"><title>" +
         escapeHtml(title) + "</title><style>" + kStyle + "</style></head><body><h1>" +
         escapeHtml(title) + "</h1>" + legend() + body + "<div id=\"tip\" hidden></div><script>" +
         kScript + "</script></body></html>\n";
}

std::string reportHtml(const RunRecord& record, const HtmlFacts& facts) {
  return reportPage("Kelvane run: " + facts.name, {reportSection(record, facts)});
}

}  // namespace sim
