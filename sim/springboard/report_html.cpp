#include "sim/springboard/report_html.h"

#include <algorithm>
#include <cstdio>
#include <functional>

#include "platform/foundation/calendar.h"

namespace sim {
namespace {

constexpr double kLabelWidth = 120;
constexpr double kDayWidth = 864;
constexpr double kLaneHeight = 12;
constexpr double kLaneStep = 16;
constexpr double kDayHeader = 18;
constexpr double kRowGap = 10;
constexpr double kAxisHeight = 22;

struct Lane {
  const char* id;
  const char* title;
};
constexpr Lane kLanes[] = {{"lock", "lock"},         {"wifi", "Wi-Fi"},
                           {"call", "calls"},        {"held", "guard holds"},
                           {"rate", "maximum rate"}, {"data", "cellular data"},
                           {"schedule", "schedules"}};
constexpr int kLaneCount = sizeof kLanes / sizeof kLanes[0];

int laneIndex(const char* id) {
  for (int i = 0; i < kLaneCount; ++i) {
    if (std::string(kLanes[i].id) == id) return i;
  }
  return 0;
}

double rowHeight() {
  return kDayHeader + kLaneCount * kLaneStep + kRowGap;
}

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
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

class Drawing {
 public:
  Drawing(const cal::Calendar& calendar, std::vector<double> days)
      : calendar_(calendar), days_(std::move(days)) {}

  size_t rows() const { return days_.size() - 1; }

  double x(size_t day, double t) const {
    const double a = days_[day], b = days_[day + 1];
    return kLabelWidth + kDayWidth * std::clamp((t - a) / (b - a), 0.0, 1.0);
  }
  double laneY(size_t day, int lane) const {
    return kAxisHeight + static_cast<double>(day) * rowHeight() + kDayHeader + lane * kLaneStep;
  }

  // A stretch of a lane, cut at day boundaries.
  void stretch(int lane, const Stretch& s, const std::string& reason = "") {
    for (size_t day = firstDay(s.from); day < rows() && days_[day] < s.to; ++day) {
      const double x0 = x(day, std::max(s.from, days_[day]));
      const double x1 = x(day, std::min(s.to, days_[day + 1]));
      if (x1 <= x0 && s.to > s.from) continue;
      svg_ += "<rect class=\"" + s.cls + "\" x=\"" + num(x0) + "\" y=\"" + num(laneY(day, lane)) +
              "\" width=\"" + num(std::max(x1 - x0, 1.0)) + "\" height=\"" + num(kLaneHeight) +
              "\"" + (reason.empty() ? "" : " data-reason=\"" + escapeHtml(reason) + "\"") +
              "><title>" + escapeHtml(s.title) + "</title></rect>";
    }
  }

  // A change at one moment: a tick whose hover shows the reason.
  void tick(int lane, double t, const std::string& cls, const std::string& title,
            const std::string& reason) {
    const size_t day = firstDay(t);
    if (day >= rows()) return;
    svg_ += "<rect class=\"change " + cls + "\" x=\"" + num(x(day, t) - 1.5) + "\" y=\"" +
            num(laneY(day, lane) - 2) + "\" width=\"3\" height=\"" + num(kLaneHeight + 4) +
            "\" data-reason=\"" + escapeHtml(reason) + "\"><title>" + escapeHtml(title) +
            "</title></rect>";
  }

  void frame() {
    static const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::string out;
    for (int h = 0; h <= 24; h += 3) {
      const double hx = kLabelWidth + kDayWidth * h / 24;
      out += "<text class=\"hour\" x=\"" + num(hx) + "\" y=\"14\">" + (h < 10 ? "0" : "") +
             std::to_string(h) + ":00</text>";
    }
    for (size_t day = 0; day < rows(); ++day) {
      cal::DateComponents d = calendar_.components(days_[day]);
      char label[48];
      std::snprintf(label, sizeof label, "%s %04d-%02d-%02d", kWeekdays[(d.weekday + 6) % 7],
                    d.year, d.month, d.day);
      const double y = kAxisHeight + static_cast<double>(day) * rowHeight();
      out += "<g class=\"day\" data-day=\"" + std::string(label + 4) + "\">";
      out += "<text class=\"day-label\" x=\"0\" y=\"" + num(y + 13) + "\">" + label + "</text>";
      for (int lane = 0; lane < kLaneCount; ++lane) {
        const double ly = laneY(day, lane);
        out += "<g class=\"lane\" data-lane=\"" + std::string(kLanes[lane].id) + "\">";
        out += "<text class=\"lane-label\" x=\"8\" y=\"" + num(ly + 10) + "\">" +
               kLanes[lane].title + "</text>";
        out += "<rect class=\"track\" x=\"" + num(kLabelWidth) + "\" y=\"" + num(ly) +
               "\" width=\"" + num(kDayWidth) + "\" height=\"" + num(kLaneHeight) + "\"/>";
        out += "</g>";
      }
      for (int h = 3; h < 24; h += 3) {
        const double hx = kLabelWidth + kDayWidth * h / 24;
        out += "<line class=\"grid\" x1=\"" + num(hx) + "\" x2=\"" + num(hx) + "\" y1=\"" +
               num(laneY(day, 0) - 2) + "\" y2=\"" +
               num(laneY(day, kLaneCount - 1) + kLaneHeight + 2) + "\"/>";
      }
      out += "</g>";
    }
    svg_ = out + svg_;
  }

  std::string svg() const {
    const double height = kAxisHeight + static_cast<double>(rows()) * rowHeight();
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" id=\"picture\" width=\"" +
           num(kLabelWidth + kDayWidth + 24) + "\" height=\"" + num(height) + "\" viewBox=\"0 0 " +
           num(kLabelWidth + kDayWidth + 24) + " " + num(height) + "\">" + svg_ + "</svg>";
  }

 private:
  size_t firstDay(double t) const {
    auto it = std::upper_bound(days_.begin(), days_.end(), t);
    return it == days_.begin() ? 0 : static_cast<size_t>(it - days_.begin() - 1);
  }

  const cal::Calendar& calendar_;
  std::vector<double> days_;
  std::string svg_;
};

constexpr const char* kStyle = R"(
body { font: 14px/1.4 system-ui, sans-serif; margin: 16px; color: #222; background: #fafafa; }
h1 { font-size: 18px; margin: 0 0 4px; }
.page { display: flex; gap: 16px; align-items: flex-start; }
#timeline { background: #fff; border: 1px solid #ddd; padding: 8px; overflow-x: auto; flex: 0 1 auto; }
#summary { background: #fff; border: 1px solid #ddd; padding: 4px 14px; flex: 0 0 340px;
           font-size: 13px; }
#summary h2 { font-size: 16px; margin: 8px 0; }
#summary dt { font-weight: 600; margin-top: 6px; }
#summary dd { margin: 0 0 0 12px; }
.hour { font-size: 11px; fill: #666; text-anchor: middle; }
.day-label { font-size: 12px; font-weight: 600; fill: #333; }
.lane-label { font-size: 11px; fill: #555; }
.track { fill: #f1f1f1; }
.grid { stroke: #ddd; stroke-width: 1; }
.locked { fill: #455a64; }
.wifi { fill: #0288d1; } .wifi-joined { fill: #81d4fa; }
.call { fill: #ef6c00; }
.held { fill: #c62828; fill-opacity: 0.75; }
.r4 { fill: #2e7d32; } .r3 { fill: #9ccc65; } .r2 { fill: #f9a825; } .ru { fill: #9e9e9e; }
.data-on { fill: #1565c0; } .airplane { fill: #757575; }
.change { fill: #212121; fill-opacity: 0.85; cursor: help; } .change.schedule { fill: #6a1b9a; }
.change:hover, .held:hover { stroke: #000; stroke-width: 1; }
.legend span { display: inline-block; margin-right: 12px; font-size: 12px; }
.legend i { display: inline-block; width: 12px; height: 10px; margin-right: 4px; vertical-align: -1px; }
#tip { position: absolute; background: #222; color: #fff; padding: 4px 8px; border-radius: 4px;
       font-size: 12px; pointer-events: none; max-width: 420px; }
)";

constexpr const char* kScript = R"(
(function () {
  var root = document.documentElement;
  window.addEventListener('error', function (e) {
    root.setAttribute('data-kelvane-report', 'error: ' + e.message);
  });
  try {
    var tip = document.getElementById('tip');
    var marks = document.querySelectorAll('[data-reason]');
    for (var i = 0; i < marks.length; i++) {
      marks[i].addEventListener('mouseenter', function (e) {
        tip.textContent = this.getAttribute('data-reason');
        tip.hidden = false;
      });
      marks[i].addEventListener('mousemove', function (e) {
        tip.style.left = (e.pageX + 14) + 'px';
        tip.style.top = (e.pageY + 14) + 'px';
      });
      marks[i].addEventListener('mouseleave', function () { tip.hidden = true; });
    }
    var lanes = {};
    var found = document.querySelectorAll('.lane');
    for (var j = 0; j < found.length; j++) lanes[found[j].getAttribute('data-lane')] = true;
    root.setAttribute('data-lanes', Object.keys(lanes).sort().join(' '));
    root.setAttribute('data-reasons', String(marks.length));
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
      {"change", "a change (hover: why)"}};
  std::string out = "<p class=\"legend\">";
  for (const auto& [cls, text] : items) {
    out += "<span><svg width=\"12\" height=\"10\"><rect class=\"" + std::string(cls) +
           "\" width=\"12\" height=\"10\"/></svg> " + text + "</span>";
  }
  return out + "</p>";
}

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

std::string reportHtml(const RunRecord& record, const HtmlFacts& facts) {
  const cal::Calendar calendar = cal::Calendar::system();
  const double start = record.start(), finish = std::max(record.finish(), record.start() + 1);
  Drawing d(calendar, dayStarts(calendar, start, finish, facts.maxDays));
  const std::vector<Span>& spans = record.spans();

  auto fixed = [](const char* cls, const char* title) {
    return std::make_pair(std::function<std::string(int)>([cls](int) { return cls; }),
                          std::function<std::string(int)>([title](int) { return title; }));
  };
  {
    auto [cls, title] = fixed("locked", "locked");
    for (const Stretch& s : stretches(
             spans, [](const PhoneState& p) { return p.locked ? 1 : 0; }, cls, title)) {
      d.stretch(laneIndex("lock"), s);
    }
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
    d.stretch(laneIndex("wifi"), s);
  }
  for (const Stretch& s : stretches(
           spans, [](const PhoneState& p) { return static_cast<int>(p.call); },
           [](int) { return std::string("call"); },
           [](int v) { return std::string("call ") + callStateName(static_cast<CallState>(v)); })) {
    d.stretch(laneIndex("call"), s);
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
    d.stretch(laneIndex("rate"), s);
  }
  for (const Stretch& s : stretches(
           spans, [](const PhoneState& p) { return p.airplane ? 2
                                                   : p.data   ? 1
                                                              : 0; },
           [](int v) { return std::string(v == 2 ? "airplane" : "data-on"); },
           [](int v) {
             return std::string(v == 2 ? "airplane mode (data setting kept)" : "cellular data on");
           })) {
    d.stretch(laneIndex("data"), s);
  }
  for (const Mark& m : record.marks()) {
    if (m.kind == Mark::Held) {
      d.stretch(laneIndex("held"),
                Stretch{m.time, std::max(m.until, m.time + 60), 1, "held", "held: " + m.text},
                "held: " + m.text);
    } else if (m.kind == Mark::Radio) {
      const std::string why = m.reason.empty() ? "no reason named" : m.reason;
      const std::string title = calendar.format(m.time) + " radio " + m.text + " (" + why + ")";
      d.tick(laneIndex(m.text.rfind("max", 0) == 0 ? "rate" : "data"), m.time, "", title, title);
      if (m.occasion == "schedule") d.tick(laneIndex("schedule"), m.time, "schedule", title, title);
    }
  }
  d.frame();

  std::string shown;
  const size_t allDays = dayStarts(calendar, start, finish, 100000).size() - 1;
  if (allDays > d.rows()) {
    shown = "<p>The first " + std::to_string(d.rows()) + " of " + std::to_string(allDays) +
            " days are drawn; the summary covers the whole run.</p>";
  }
  return "<!DOCTYPE html>\n<html lang=\"en\" data-kelvane-report=\"loading\"><head>"
         "<meta charset=\"utf-8\"><title>Kelvane run: " +
         escapeHtml(facts.name) + "</title><style>" + kStyle +
         "</style></head><body><h1>Kelvane run: " + escapeHtml(facts.name) + "</h1><p>" +
         escapeHtml(calendar.format(start)) + " to " +
         escapeHtml(calendar.format(record.finish())) + " (" + escapeHtml(calendar.zoneName()) +
         "). Hover a change or a hold to see the reason Kelvane gave.</p>"
         "<div class=\"page\"><section id=\"timeline\">" +
         d.svg() + legend() + shown + "</section><aside id=\"summary\"><h2>Summary</h2>" +
         summaryList(facts.summary) + "</aside></div><div id=\"tip\" hidden></div><script>" +
         kScript + "</script></body></html>\n";
}

}  // namespace sim
