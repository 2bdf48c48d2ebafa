// Scenario statements: the command of a line and its arguments into an Action, and the line
// as a whole (time mark, command, the text as written) into a Statement.
#include <map>

#include "platform/foundation/utf8.h"
#include "sim/springboard/scenario.h"
#include "sim/springboard/scenario_words.h"

namespace scn {
namespace {

using namespace detail;

// ---- Commands ----

Action parseRadio(const std::vector<Word>& w, size_t from) {
  auto kv = keyValues(w, from, "radio", {"max", "supported", "data"});
  if (kv.empty()) throw Bad("radio needs at least one of max=, supported=, data=");
  Radio r;
  if (kv.count("max")) r.max = rate(kv["max"].value, "max");
  if (kv.count("supported")) {
    std::vector<ct::Rate> list;
    for (const std::string& item : splitCommas(kv["supported"].value)) {
      if (item != "2G" && item != "3G" && item != "4G") {
        throw Bad("bad supported=" + kv["supported"].value +
                  ": expected a comma-separated list of 2G, 3G and 4G");
      }
      list.push_back(rate(item, "supported"));
    }
    r.supported = std::move(list);
  }
  if (kv.count("data")) r.data = onOffKey(kv["data"].value, "data");
  return r;
}

Action parseWifi(const std::vector<Word>& w, size_t from) {
  if (w.size() <= from) throw Bad("wifi takes on, off, join or leave");
  const std::string& sub = w[from].text;
  if (sub == "on" || sub == "off") {
    noArguments(w, from + 1, "wifi " + sub);
    return WifiPower{sub == "on"};
  }
  if (sub == "leave") {
    noArguments(w, from + 1, "wifi leave");
    return WifiLeave{};
  }
  if (sub == "join") {
    auto kv = keyValues(w, from + 1, "wifi join", {"internet"});
    WifiJoin j;
    if (kv.count("internet")) j.internet = yesNo(kv["internet"].value, "internet");
    return j;
  }
  throw Bad("wifi takes on, off, join or leave, not " + quote(sub) +
            suggest(sub, {"on", "off", "join", "leave"}));
}

Action parseCall(const std::vector<Word>& w, size_t from) {
  const std::string& s =
      oneWord(w, from, "call", "a state: dialing, incoming, active, held or none");
  static const std::map<std::string, sim::CallState> kStates = {
      {"dialing", sim::CallState::Dialing},
      {"incoming", sim::CallState::Incoming},
      {"active", sim::CallState::Active},
      {"held", sim::CallState::Held},
      {"none", sim::CallState::None}};
  auto it = kStates.find(s);
  if (it == kStates.end()) {
    throw Bad("call takes dialing, incoming, active, held or none, not " + quote(s) +
              suggest(s, {"dialing", "incoming", "active", "held", "none"}));
  }
  return Call{it->second};
}

Action parseMyWi(const std::vector<Word>& w, size_t from) {
  if (w.size() <= from) throw Bad("mywi takes installed, removed, or wifi|usb|bluetooth on|off");
  const std::string& sub = w[from].text;
  if (sub == "installed" || sub == "removed") {
    noArguments(w, from + 1, "mywi " + sub);
    return MyWiPresence{sub == "installed"};
  }
  static const std::map<std::string, sim::MyWiMode> kModes = {
      {"wifi", sim::MyWiMode::WiFi},
      {"usb", sim::MyWiMode::USB},
      {"bluetooth", sim::MyWiMode::Bluetooth}};
  auto it = kModes.find(sub);
  if (it == kModes.end()) {
    throw Bad("mywi takes installed, removed, wifi, usb or bluetooth, not " + quote(sub) +
              suggest(sub, {"installed", "removed", "wifi", "usb", "bluetooth"}));
  }
  const std::string& state = oneWord(w, from + 1, "mywi " + sub, "on or off");
  return MyWiModeSwitch{it->second, onOff(state, "mywi " + sub)};
}

Action parseApp(const std::vector<Word>& w, size_t from) {
  if (w.size() <= from || unquotedEquals(w[from]) != std::string::npos) {
    throw Bad("app needs a bundle identifier: app ID state=N [switcher=yes|no]");
  }
  App a;
  a.bundleId = w[from].text;
  if (a.bundleId.empty()) throw Bad("app needs a bundle identifier");
  // The identifier names the app's folder on the device.
  if (a.bundleId.find('/') != std::string::npos || a.bundleId == "." || a.bundleId == "..") {
    throw Bad("app: a bundle identifier cannot be " + quote(a.bundleId) +
              " (no / and not . or ..)");
  }
  auto kv = keyValues(w, from + 1, "app", {"state", "switcher", "name"});
  if (!kv.count("state")) throw Bad("app needs state=N");
  a.state = signedInt(kv["state"].value, "state=");
  if (kv.count("switcher")) a.switcher = yesNo(kv["switcher"].value, "switcher");
  if (kv.count("name")) a.name = kv["name"].value;
  return a;
}

Action parsePrefs(const std::vector<Word>& w, size_t from) {
  if (w.size() <= from) throw Bad("prefs needs at least one KEY=VALUE");
  Prefs p;
  std::vector<std::string> seen;
  for (size_t i = from; i < w.size(); ++i) {
    size_t eq = unquotedEquals(w[i]);
    if (eq == std::string::npos || eq == 0) {
      throw Bad("prefs: expected KEY=VALUE, found " + quote(w[i].text));
    }
    std::string key = w[i].text.substr(0, eq);
    std::string value = w[i].text.substr(eq + 1);
    for (const auto& s : seen) {
      if (s == key) throw Bad("prefs: key " + quote(key) + " given twice");
    }
    seen.push_back(key);
    if (w[i].quoted()) {
      p.values.emplace_back(key, value);
    } else if (value == "true" || value == "false") {
      p.values.emplace_back(key, value == "true");
    } else if (auto n = wholeNumber(value, true)) {
      p.values.emplace_back(key, *n);
    } else if (!value.empty() && digits(value[0] == '-' ? value.substr(1) : value)) {
      throw Bad("prefs: the number " + value + " is too large");
    } else {
      p.values.emplace_back(key, value);
    }
  }
  return p;
}

Action parseSchedule(const std::vector<Word>& w, size_t from) {
  if (w.size() <= from) throw Bad("schedule takes add, delete N or clear");
  const std::string& sub = w[from].text;
  if (sub == "add") {
    auto kv = keyValues(w, from + 1, "schedule add", {"on", "off", "days"});
    ScheduleAdd a;
    if (kv.count("on")) a.on = kv["on"].value;
    if (kv.count("off")) a.off = kv["off"].value;
    if (kv.count("days")) a.days = splitCommas(kv["days"].value);
    return a;
  }
  if (sub == "delete") {
    return ScheduleDelete{
        count(oneWord(w, from + 1, "schedule delete", "a record number N"), "record number")};
  }
  if (sub == "clear") {
    noArguments(w, from + 1, "schedule clear");
    return ScheduleClear{};
  }
  throw Bad("schedule takes add, delete N or clear, not " + quote(sub) +
            suggest(sub, {"add", "delete", "clear"}));
}

Action parseExpect(const std::vector<Word>& w, size_t from) {
  if (w.size() <= from) throw Bad("expect takes radio, pending, no-pending, log or sets");
  const std::string& sub = w[from].text;
  if (sub == "radio") {
    auto kv = keyValues(w, from + 1, "expect radio", {"max", "data"});
    if (kv.empty()) throw Bad("expect radio needs max= or data=");
    ExpectRadio e;
    if (kv.count("max")) e.max = rate(kv["max"].value, "max");
    if (kv.count("data")) e.data = onOffKey(kv["data"].value, "data");
    return e;
  }
  if (sub == "pending") {
    if (w.size() <= from + 1) throw Bad("expect pending needs a SELECTOR");
    ExpectPending e;
    e.selector = w[from + 1].text;
    if (e.selector.empty() || unquotedEquals(w[from + 1]) != std::string::npos) {
      throw Bad("expect pending needs a SELECTOR, found " + quote(e.selector));
    }
    size_t i = from + 2;
    while (i < w.size()) {
      const std::string& word = w[i].text;
      if (word == "at" || word == "in") {
        if (e.when != ExpectPending::Any) throw Bad("expect pending takes one of at or in, once");
        if (i + 1 >= w.size()) {
          throw Bad(std::string("expect pending: ") + word +
                    (word == "at" ? " needs YYYY-MM-DDTHH:MM[:SS]" : " needs a duration D"));
        }
        const std::string& arg = w[i + 1].text;
        if (word == "at") {
          e.when = ExpectPending::At;
          e.at = dateTime(arg, "expect pending at");
        } else {
          e.when = ExpectPending::In;
          std::string_view d = arg;
          if (!d.empty() && d.front() == '+') d.remove_prefix(1);
          if (!parseDuration(d, e.in)) {
            throw Bad("expect pending in: bad duration " + quote(arg) +
                      ": expected whole numbers with d, h, m or s, as in 5s or 4m59s");
          }
        }
        i += 2;
        continue;
      }
      size_t eq = unquotedEquals(w[i]);
      if (eq == std::string::npos || word.substr(0, eq) != "value") {
        throw Bad("expect pending: expected at, in or value=, found " + quote(word));
      }
      if (e.value) throw Bad("expect pending: argument \"value\" given twice");
      e.value = word.substr(eq + 1);
      ++i;
    }
    return e;
  }
  if (sub == "no-pending") {
    const std::string& s = oneWord(w, from + 1, "expect no-pending", "a SELECTOR");
    return ExpectNoPending{s};
  }
  if (sub == "log") {
    if (w.size() <= from + 1) throw Bad("expect log needs the \"TEXT\" of a log line");
    ExpectLog e;
    e.text = w[from + 1].text;
    auto kv = keyValues(w, from + 2, "expect log", {"count"});
    if (kv.count("count")) e.count = count(kv["count"].value, "count=");
    return e;
  }
  if (sub == "sets") {
    auto kv = keyValues(w, from + 1, "expect sets", {"max", "data"});
    if (kv.empty()) throw Bad("expect sets needs max=N or data=N");
    ExpectSets e;
    if (kv.count("max")) e.max = count(kv["max"].value, "max=");
    if (kv.count("data")) e.data = count(kv["data"].value, "data=");
    return e;
  }
  throw Bad("expect takes radio, pending, no-pending, log or sets, not " + quote(sub) +
            suggest(sub, {"radio", "pending", "no-pending", "log", "sets"}));
}

Action parseCommand(const std::vector<Word>& w, size_t at) {
  const std::string& cmd = w[at].text;
  size_t from = at + 1;
  auto onOffWord = [&](const char* what) {
    return onOff(oneWord(w, from, what, "on or off"), what);
  };
  if (cmd == "system") return SetSystem{oneWord(w, from, "system", "a VERSION")};
  if (cmd == "zone") return SetZone{oneWord(w, from, "zone", "a time zone NAME")};
  if (cmd == "start")
    return SetStart{dateTime(oneWord(w, from, "start", "YYYY-MM-DDTHH:MM[:SS]"), "start")};
  if (cmd == "tethering-bundle") {
    const std::string& s = oneWord(w, from, "tethering-bundle", "absent or present");
    if (s != "absent" && s != "present")
      throw Bad("tethering-bundle takes absent or present, not " + quote(s) +
                suggest(s, {"absent", "present"}));
    return SetTetheringBundle{s == "present"};
  }
  if (cmd == "monitor") {
    const std::string& s = oneWord(w, from, "monitor", "unavailable or available");
    if (s != "unavailable" && s != "available") {
      throw Bad("monitor takes unavailable or available, not " + quote(s) +
                suggest(s, {"unavailable", "available"}));
    }
    return SetMonitor{s == "available"};
  }
  if (cmd == "boot") {
    noArguments(w, from, "boot");
    return Boot{};
  }
  if (cmd == "radio") return parseRadio(w, from);
  if (cmd == "wifi") return parseWifi(w, from);
  if (cmd == "lock" || cmd == "unlock" || cmd == "lockaftercall" || cmd == "post" ||
      cmd == "mark") {
    noArguments(w, from, cmd);
    if (cmd == "lock") return Lock{};
    if (cmd == "unlock") return Unlock{};
    if (cmd == "lockaftercall") return LockAfterCall{};
    if (cmd == "post") return Post{};
    return MarkWindow{};
  }
  if (cmd == "lockstate")
    return LockState{signedInt(oneWord(w, from, "lockstate", "a number N"), "lock state")};
  if (cmd == "ac") return Power{onOffWord("ac")};
  if (cmd == "airplane") return Airplane{onOffWord("airplane")};
  if (cmd == "tethering") return Tethering{onOffWord("tethering")};
  if (cmd == "call") return parseCall(w, from);
  if (cmd == "mywi") return parseMyWi(w, from);
  if (cmd == "downloads")
    return Downloads{count(oneWord(w, from, "downloads", "a number N"), "number of downloads")};
  if (cmd == "facetime")
    return FaceTime{count(oneWord(w, from, "facetime", "a number N"), "number of FaceTime calls")};
  if (cmd == "app") return parseApp(w, from);
  if (cmd == "prefs") return parsePrefs(w, from);
  if (cmd == "schedule") return parseSchedule(w, from);
  if (cmd == "expect") return parseExpect(w, from);
  if (cmd == "status") {
    noArguments(w, from, cmd);
    return Status{};
  }
  throw Bad(
      "unknown statement " + quote(cmd) +
      suggest(cmd,
              {"system", "zone",          "start",    "tethering-bundle", "monitor",   "boot",
               "radio",  "wifi",          "lock",     "unlock",           "lockstate", "ac",
               "call",   "lockaftercall", "airplane", "tethering",        "mywi",      "downloads",
               "app",    "facetime",      "prefs",    "schedule",         "post",      "expect",
               "mark",   "status"}));
}

}  // namespace

Kind kindOf(const Action& a) {
  if (holds<SetSystem, SetZone, SetStart, SetTetheringBundle, SetMonitor, Boot>(a))
    return Kind::Setup;
  if (holds<ExpectRadio, ExpectPending, ExpectNoPending, ExpectLog, ExpectSets, MarkWindow>(a)) {
    return Kind::Expectation;
  }
  if (holds<Status>(a)) return Kind::Expectation;  // answered once settled, like an expectation
  if (holds<TimeOnly>(a)) return Kind::TimeOnly;
  return Kind::Device;
}

std::optional<Statement> parseLine(std::string_view raw, int lineNo, std::vector<Error>& errors) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  try {
    if (!utf8::valid(raw)) throw Bad("the line is not UTF-8 text");
    std::vector<Word> words = splitWords(raw);
    if (words.empty()) return std::nullopt;
    Statement st;
    st.line = lineNo;
    size_t at = 0;
    const Word& first = words[0];
    if (!first.quoted() && (first.text[0] == '+' || first.text[0] == '@')) {
      st.mark = parseMark(first.text);
      at = 1;
    }
    if (at < words.size()) {
      st.action = parseCommand(words, at);
      st.text = std::string(raw.substr(words[at].begin, words.back().end - words[at].begin));
      for (std::string& w : settingsWarnings(st.action)) {
        errors.push_back(Error{lineNo, std::move(w), true});
      }
    } else {
      st.action = TimeOnly{};
    }
    return st;
  } catch (const Bad& e) {
    errors.push_back(Error{lineNo, e.what()});
    return std::nullopt;
  }
}

}  // namespace scn
