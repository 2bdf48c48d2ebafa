#include "common/reasons.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace kelvane::why {
namespace {

constexpr std::array<std::pair<Occasion, std::string_view>, 10> kOccasionWords = {{
    {Occasion::None, "none"},
    {Occasion::Lock, "lock"},
    {Occasion::Unlock, "unlock"},
    {Occasion::WiFiReached, "wifi-reached"},
    {Occasion::WiFiLost, "wifi-lost"},
    {Occasion::WiFiOff, "wifi-off"},
    {Occasion::ForcedRaise, "forced-raise"},
    {Occasion::Schedule, "schedule"},
    {Occasion::ScheduleRemoved, "schedule-removed"},
    {Occasion::HostStops, "host-stops"},
}};

constexpr std::array<std::pair<Reason, std::string_view>, 9> kReasonWords = {{
    {Reason::None, "none"},
    {Reason::MyWi, "mywi"},
    {Reason::Call, "call"},
    {Reason::Tethering, "tethering"},
    {Reason::Downloads, "downloads"},
    {Reason::App, "app"},
    {Reason::Airplane, "airplane"},
    {Reason::FaceTime, "facetime"},
    {Reason::Charging, "charging"},
}};

constexpr std::array<std::pair<Operation, std::string_view>, 4> kOperationWords = {{
    {Operation::RateDown, "rate-down"},
    {Operation::RateUp, "rate-up"},
    {Operation::DataOff, "data-off"},
    {Operation::DataOn, "data-on"},
}};

template <class E, size_t N>
std::string_view wordIn(const std::array<std::pair<E, std::string_view>, N>& table, E e) {
  for (const auto& [value, w] : table) {
    if (value == e) return w;
  }
  return table[0].second;
}

template <class E, size_t N>
std::optional<E> valueIn(const std::array<std::pair<E, std::string_view>, N>& table,
                         std::string_view w) {
  for (const auto& [value, known] : table) {
    if (known == w) return value;
  }
  return std::nullopt;
}

// " occasion=OCC ..." of a decision.
std::string occasionFields(const Decision& d) {
  std::string s = " occasion=" + std::string(word(d.occasion));
  if (d.occasion == Occasion::Lock && d.after >= 0) s += " after=" + std::to_string(d.after);
  if (d.occasion == Occasion::Schedule) {
    s += " record=" + std::to_string(d.record) + (d.onTime ? " time=on" : " time=off");
  }
  if (d.retry) s += " retry=1";
  return s;
}

// "kelvane-why KIND occasion=OCC ... reason=R".
std::string reasonedText(std::string_view kind, const Decision& d, Reason reason) {
  return std::string(kPrefix) + std::string(kind) + occasionFields(d) +
         " reason=" + std::string(word(reason));
}

long toLong(std::string_view text, long otherwise) {
  if (text.empty()) return otherwise;
  const std::string s(text);
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  return end && *end == 0 ? v : otherwise;
}

}  // namespace

std::string_view word(Occasion occasion) {
  return wordIn(kOccasionWords, occasion);
}
std::string_view word(Reason reason) {
  return wordIn(kReasonWords, reason);
}
std::optional<Occasion> occasionOf(std::string_view w) {
  return valueIn(kOccasionWords, w);
}
std::optional<Reason> reasonOf(std::string_view w) {
  return valueIn(kReasonWords, w);
}
std::string_view word(Operation operation) {
  return wordIn(kOperationWords, operation);
}
std::optional<Operation> operationOf(std::string_view w) {
  return valueIn(kOperationWords, w);
}

std::string escape(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 3) == "%20") {
      out += ' ';
      i += 2;
    } else if (text.substr(i, 3) == "%25") {
      out += '%';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string seconds(double value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", value);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

std::string switchText(Operation op, const Decision& decision) {
  return std::string(kPrefix) + "switch " + std::string(word(op)) + occasionFields(decision);
}

std::string heldText(const Decision& decision, Reason reason, std::string_view app,
                     std::string_view then, double in) {
  std::string text = reasonedText("held", decision, reason);
  if (!app.empty()) text += " app=" + escape(app);
  text += " then=" + std::string(then) + " in=" + seconds(in);
  return text;
}

std::string skippedText(const Decision& decision, Reason reason) {
  return reasonedText("skipped", decision, reason);
}

std::string statusText(const Snapshot& s) {
  std::string owes;
  for (const Snapshot::Debt& d : s.owes) {
    owes += (owes.empty() ? "" : ",") + d.what + ":" + std::string(word(d.until));
  }
  std::string text = std::string(kPrefix) + "status enabled=" + (s.enabled ? "1" : "0") +
                     " lock=" + (s.lock ? "1" : "0") + " locked=" + (s.locked ? "1" : "0") +
                     " wifi=" + (s.wifi ? "1" : "0") + " owes=" + (owes.empty() ? "none" : owes);
  if (s.plan >= 0) text += " plan=" + std::to_string(s.plan);
  std::string held;
  for (const Snapshot::Retry& r : s.held) {
    held += (held.empty() ? "" : ",") + r.then + "@" + seconds(r.due) + ":" +
            std::string(word(r.reason)) + (r.app.empty() ? "" : "/" + escape(r.app));
  }
  if (!held.empty()) text += " held=" + held;
  return text;
}

std::optional<Text> parse(std::string_view trace) {
  const std::string_view prefix = kPrefix;
  if (trace.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::vector<std::string_view> words;
  for (size_t pos = prefix.size(); pos < trace.size();) {
    size_t end = trace.find(' ', pos);
    if (end == std::string_view::npos) end = trace.size();
    if (end > pos) words.push_back(trace.substr(pos, end - pos));
    pos = end + 1;
  }
  if (words.empty()) return std::nullopt;
  Text t;
  size_t first = 1;
  if (words[0] == "switch") {
    if (words.size() < 2) return std::nullopt;
    t.kind = Text::Switch;
    t.op = std::string(words[1]);
    first = 2;
  } else if (words[0] == "held") {
    t.kind = Text::Held;
  } else if (words[0] == "skipped") {
    t.kind = Text::Skipped;
  } else if (words[0] == "status") {
    t.kind = Text::Status;
  } else {
    return std::nullopt;
  }
  for (size_t i = first; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    if (eq == std::string_view::npos) continue;
    t.fields[std::string(words[i].substr(0, eq))] = unescape(words[i].substr(eq + 1));
  }
  t.occasion = occasionOf(field(t, "occasion")).value_or(Occasion::None);
  t.retry = field(t, "retry") == "1";
  t.after = toLong(field(t, "after"), -1);
  t.record = toLong(field(t, "record"), -1);
  t.onTime = field(t, "time") == "on";
  t.reason = reasonOf(field(t, "reason")).value_or(Reason::None);
  t.app = std::string(field(t, "app"));
  t.then = std::string(field(t, "then"));
  t.in = std::atof(std::string(field(t, "in")).c_str());
  return t;
}

std::optional<Snapshot> snapshotOf(const Text& status) {
  if (status.kind != Text::Status) return std::nullopt;
  Snapshot s;
  s.enabled = field(status, "enabled") == "1";
  s.lock = field(status, "lock") == "1";
  s.locked = field(status, "locked") == "1";
  s.wifi = field(status, "wifi") == "1";
  s.plan = toLong(field(status, "plan"), -1);
  // Comma-separated items, each split at its first `mark`.
  auto items = [](std::string_view list, char mark, auto take) {
    for (size_t pos = 0; pos < list.size();) {
      size_t comma = list.find(',', pos);
      if (comma == std::string_view::npos) comma = list.size();
      const std::string_view item = list.substr(pos, comma - pos);
      const size_t at = item.find(mark);
      if (at != std::string_view::npos) take(item.substr(0, at), item.substr(at + 1));
      pos = comma + 1;
    }
  };
  items(field(status, "owes"), ':', [&s](std::string_view what, std::string_view until) {
    s.owes.push_back({std::string(what), occasionOf(until).value_or(Occasion::None)});
  });
  items(field(status, "held"), '@', [&s](std::string_view then, std::string_view rest) {
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view reason = rest.substr(colon + 1);
    const size_t slash = reason.find('/');
    Snapshot::Retry r;
    r.then = std::string(then);
    r.due = std::atof(std::string(rest.substr(0, colon)).c_str());
    r.reason = reasonOf(reason.substr(0, slash)).value_or(Reason::None);
    if (slash != std::string_view::npos) r.app = std::string(reason.substr(slash + 1));
    s.held.push_back(std::move(r));
  });
  return s;
}

std::string_view field(const Text& text, std::string_view key) {
  auto it = text.fields.find(key);
  return it == text.fields.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace kelvane::why
