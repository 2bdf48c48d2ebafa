/*
 * Turns the text of a scenario into timed statements. A line is cut into words, an optional
 * leading time mark is parsed, and the rest is dispatched by its first word to a parser that
 * returns an Action. Parsers report a problem by throwing Bad, which parseLine turns into an Error
 * with the line number, so one bad line does not hide the problems of the next. A Checker then
 * takes the statements in file order, carrying the setup, the boot state and a running clock from
 * one to the next. The calendar exists only from the boot on, which is why setup has to come
 * first.
 */
#include "sim/springboard/scenario.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <map>
#include <stdexcept>

namespace scn {
namespace {

// A problem with the line at hand; caught once per line.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Words ----

struct Word {
  // The word with its quote marks removed and its escapes resolved, so it can be shorter than the
  // extent it covers in the line.
  std::string text;
  std::vector<size_t> quoteStarts;  // positions in `text` where a quoted part began
  size_t begin = 0, end = 0;        // extent in the raw line
  // Also true for an empty pair of quotes, which leaves `text` empty but still records a start. A
  // word that is not quoted therefore has at least one character.
  bool quoted() const { return !quoteStarts.empty(); }
};

// Decodes the code points rather than just matching byte patterns, so that overlong forms,
// surrogates and values above 0x10FFFF are refused too. Empty input is valid.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read: a two-byte lead at the last index gives i
    // + 1 == s.size(), and s[i + 1] would lie outside the view.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The smallest code point that needs 1, 2 or 3 extra bytes, indexed by `extra`. The bytes C3
    // A9 decode to 0xE9, which passes the 0x80 minimum; C0 80 decodes to 0 and is refused as
    // overlong.
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Splits at blanks outside quotes and stops at a `#` outside quotes, even one in the middle of a
// word. Quoted and bare parts that touch form one word: a="b c"#x gives the single word `a=b c`
// with quoteStarts {2}, and the rest is a comment. A blank or comment line gives no words.
std::vector<Word> splitWords(std::string_view line) {
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') break;
    Word w;
    w.begin = i;
    while (i < line.size()) {
      c = line[i];
      if (c == ' ' || c == '\t' || c == '#') break;
      if (c != '"') {
        w.text += c;
        ++i;
        continue;
      }
      // The position is taken in the unescaped `text`, not in the line, because unquotedEquals
      // compares it with a position found in `text`.
      w.quoteStarts.push_back(w.text.size());
      ++i;
      bool closed = false;
      while (i < line.size()) {
        c = line[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          w.text += line[i + 1];
          i += 2;
          continue;
        }
        w.text += c;
        ++i;
      }
      if (!closed) throw Bad("unterminated quoted word");
    }
    w.end = i;
    words.push_back(std::move(w));
  }
  return words;
}

std::string quote(const std::string& s) {
  return "\"" + s + "\"";
}

// ---- Values ----

bool digits(std::string_view s) {
  // Refusing the empty string here is what makes wholeNumber reject both an empty value and a lone
  // minus sign.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks the shape first and then converts the original text, sign included. Nothing is returned
// for a value beyond the range of long long, so a caller that must tell overflow from non-numbers
// has to look at the digits itself, as parsePrefs does.
std::optional<long long> wholeNumber(std::string_view s, bool allowMinus) {
  std::string_view body = s;
  if (allowMinus && !body.empty() && body.front() == '-') body.remove_prefix(1);
  if (!digits(body)) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// `what` is either a key with its '=' ("count=") or a description ("number of downloads").
std::string badValue(const std::string& what, const std::string& value) {
  // `what` must not be empty, since its last character picks the form: "count=" with x gives `bad
  // count=x`, while "number of downloads" with x gives `bad number of downloads "x"`.
  return "bad " + (what.back() == '=' ? what + value : what + " " + quote(value));
}

// Accepts 0 to INT_MAX. The limit is tested on the long long, before the cast could change the
// value.
int count(const std::string& value, const std::string& what) {
  auto v = wholeNumber(value, false);
  if (!v || *v > INT_MAX) throw Bad(badValue(what, value) + ": expected a whole number");
  return static_cast<int>(*v);
}

int signedInt(const std::string& value, const std::string& what) {
  auto v = wholeNumber(value, true);
  if (!v || *v > INT_MAX || *v < INT_MIN) {
    throw Bad(badValue(what, value) + ": expected a whole number");
  }
  return static_cast<int>(*v);
}

ct::Rate rate(const std::string& value, const char* key) {
  if (value == "2G") return ct::Rate::R2G;
  if (value == "3G") return ct::Rate::R3G;
  if (value == "4G") return ct::Rate::R4G;
  if (value == "unknown") return ct::Rate::Unknown;
  throw Bad(std::string("bad ") + key + "=" + value + ": expected 2G, 3G, 4G or unknown");
}

bool onOff(const std::string& value, const std::string& what) {
  if (value == "on") return true;
  if (value == "off") return false;
  throw Bad(what + " takes on or off, not " + quote(value));
}

// Differs from onOff only in its message, which shows the value as part of a key=value argument
// instead of as a separate word.
bool onOffKey(const std::string& value, const std::string& key) {
  if (value == "on") return true;
  if (value == "off") return false;
  throw Bad("bad " + key + "=" + value + ": expected on or off");
}

bool yesNo(const std::string& value, const std::string& key) {
  if (value == "yes") return true;
  if (value == "no") return false;
  throw Bad("bad " + key + "=" + value + ": expected yes or no");
}

// Empty input gives an empty list, but empty items inside a list are kept: "a,,b" gives three
// items and "a," gives two, the last one empty. Callers that care have to refuse them, as
// parseRadio does through its check of the names.
std::vector<std::string> splitCommas(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// `month` must be 1 to 12, because it indexes the table. Century years are leap only when
// divisible by 400, so February has 28 days in 1900 and 29 in 2000.
int daysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "HH:MM" or "HH:MM:SS" into the time fields.
bool parseClock(std::string_view s, LocalTime& t) {
  // The exact length makes the fixed positions below valid to read, and it forces two-digit
  // fields: 2:05 has four characters and is refused. The fields of `t` may already be overwritten
  // when the range check at the end fails, as with 24:00, so `t` is meaningful only on success.
  if (s.size() != 5 && s.size() != 8) return false;
  if (s[2] != ':' || (s.size() == 8 && s[5] != ':')) return false;
  if (!digits(s.substr(0, 2)) || !digits(s.substr(3, 2)) ||
      (s.size() == 8 && !digits(s.substr(6, 2)))) {
    return false;
  }
  t.hour = (s[0] - '0') * 10 + (s[1] - '0');
  t.minute = (s[3] - '0') * 10 + (s[4] - '0');
  t.second = s.size() == 8 ? (s[6] - '0') * 10 + (s[7] - '0') : 0;
  return t.hour < 24 && t.minute < 60 && t.second < 60;
}

// "YYYY-MM-DDTHH:MM[:SS]"
bool parseDateTime(std::string_view s, LocalTime& t) {
  // At least 16 characters are needed before the separators can be read, and they leave parseClock
  // five or more. Lengths of 17 and 18 pass here but fail in parseClock, which takes 5 or 8.
  if (s.size() < 16 || s[4] != '-' || s[7] != '-' || s[10] != 'T') return false;
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return false;
  t.year = std::stoi(std::string(s.substr(0, 4)));
  t.month = std::stoi(std::string(s.substr(5, 2)));
  t.day = std::stoi(std::string(s.substr(8, 2)));
  // The order of the tests matters: the month has to be known to be in range before daysIn uses it
  // as an index.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.year, t.month)) {
    return false;
  }
  return parseClock(s.substr(11), t);
}

LocalTime dateTime(const std::string& s, const std::string& what) {
  LocalTime t;
  if (!parseDateTime(s, t)) {
    throw Bad(what + ": bad date and time " + quote(s) + ": expected YYYY-MM-DDTHH:MM[:SS]");
  }
  return t;
}

// Expects a word that begins with + or @, as parseLine ensures. Only the form is parsed here;
// turning the mark into a moment needs the running clock and is left to Checker::resolve.
TimeMark parseMark(const std::string& word) {
  TimeMark m;
  m.text = word;
  if (word[0] == '+') {
    m.kind = TimeMark::Relative;
    if (!parseDuration(std::string_view(word).substr(1), m.seconds)) {
      throw Bad("malformed time mark " + quote(word) +
                ": a duration is whole numbers with d, h, m or s, largest unit first, "
                "as in +5s or +2d7h30m");
    }
    return m;
  }
  std::string_view body = std::string_view(word).substr(1);
  // A T or a minus sign is enough to treat the mark as a full date, before it is known to be well
  // formed. An incomplete @2024-03-01 is thus told about the date form and not about @HH:MM.
  if (body.find('T') != std::string_view::npos || body.find('-') != std::string_view::npos) {
    m.kind = TimeMark::Absolute;
    if (!parseDateTime(body, m.local)) {
      throw Bad("malformed time mark " + quote(word) +
                ": expected @YYYY-MM-DDTHH:MM[:SS] with a real date and time");
    }
    return m;
  }
  m.kind = TimeMark::TimeOfDay;
  if (!parseClock(body, m.local)) {
    throw Bad("malformed time mark " + quote(word) + ": expected @HH:MM or @HH:MM:SS");
  }
  return m;
}

// ---- Arguments ----

struct KeyValue {
  std::string value;
  bool quoted = false;
};

// Where a key=value word splits: its first '=' before any quoted part (npos when none).
size_t unquotedEquals(const Word& w) {
  // With no quotes the limit is the text length, and npos fails the comparison as well, so a word
  // without = needs no case of its own. key="a=b" has = at 3 and its quote at 4, and splits at 3;
  // "a=b" in quotes starts its quote at 0 and is not a key=value word.
  size_t firstQuote = w.quoteStarts.empty() ? w.text.size() : w.quoteStarts.front();
  size_t eq = w.text.find('=');
  return eq < firstQuote ? eq : std::string::npos;
}

// The key=value words from `from` on, each key at most once and among `allowed`.
std::map<std::string, KeyValue> keyValues(const std::vector<Word>& words, size_t from,
                                          const std::string& command,
                                          std::initializer_list<const char*> allowed) {
  std::map<std::string, KeyValue> out;
  for (size_t i = from; i < words.size(); ++i) {
    const Word& w = words[i];
    size_t eq = unquotedEquals(w);
    // An = at position 0 would give an empty key, so it is refused like a missing one.
    if (eq == std::string::npos || eq == 0) {
      throw Bad(command + ": expected key=value, found " + quote(w.text));
    }
    std::string key = w.text.substr(0, eq);
    bool known = false;
    for (const char* a : allowed) known = known || key == a;
    if (!known) throw Bad(command + ": unknown argument " + quote(key));
    if (out.count(key)) throw Bad(command + ": argument " + quote(key) + " given twice");
    out.emplace(std::move(key), KeyValue{w.text.substr(eq + 1), w.quoted()});
  }
  return out;
}

void noArguments(const std::vector<Word>& w, size_t from, const std::string& command) {
  if (w.size() > from) throw Bad(command + " takes no arguments, found " + quote(w[from].text));
}

// Returns a reference into `w`, so the result is valid only as long as the word list is. `what` is
// worded to fit both messages, after "needs" and after "takes only".
const std::string& oneWord(const std::vector<Word>& w, size_t from, const std::string& command,
                           const char* what) {
  if (w.size() <= from) throw Bad(command + " needs " + what);
  if (w.size() > from + 1)
    throw Bad(command + " takes only " + what + ", found " + quote(w[from + 1].text));
  return w[from].text;
}

// ---- Commands ----

Action parseRadio(const std::vector<Word>& w, size_t from) {
  // Keys that are not given leave their fields of Radio untouched, so a statement can change one
  // setting alone. A bare `radio` would do nothing and is an error.
  auto kv = keyValues(w, from, "radio", {"max", "supported", "data"});
  if (kv.empty()) throw Bad("radio needs at least one of max=, supported=, data=");
  Radio r;
  if (kv.count("max")) r.max = rate(kv["max"].value, "max");
  if (kv.count("supported")) {
    std::vector<ct::Rate> list;
    for (const std::string& item : splitCommas(kv["supported"].value)) {
      // rate() would also accept "unknown", which makes no sense as a supported rate, so the names
      // are checked before it is called. An empty `supported=` skips the loop and stores an empty
      // list.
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
  throw Bad("wifi takes on, off, join or leave, not " + quote(sub));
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
    throw Bad("call takes dialing, incoming, active, held or none, not " + quote(s));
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
    throw Bad("mywi takes installed, removed, wifi, usb or bluetooth, not " + quote(sub));
  }
  const std::string& state = oneWord(w, from + 1, "mywi " + sub, "on or off");
  return MyWiModeSwitch{it->second, onOff(state, "mywi " + sub)};
}

Action parseApp(const std::vector<Word>& w, size_t from) {
  // A first word with an unquoted = means the identifier was left out, as in `app state=4`.
  // Without this test that word would be taken as the identifier, and the complaint would be about
  // a missing state.
  if (w.size() <= from || unquotedEquals(w[from]) != std::string::npos) {
    throw Bad("app needs a bundle identifier: app ID state=N [switcher=yes|no]");
  }
  App a;
  a.bundleId = w[from].text;
  if (a.bundleId.empty()) throw Bad("app needs a bundle identifier");
  auto kv = keyValues(w, from + 1, "app", {"state", "switcher"});
  if (!kv.count("state")) throw Bad("app needs state=N");
  a.state = signedInt(kv["state"].value, "state=");
  if (kv.count("switcher")) a.switcher = yesNo(kv["switcher"].value, "switcher");
  return a;
}

// The spelling of a value decides the type that is stored: n=5 gives a number, n="5" a string,
// n=true a boolean, and n=abc or an empty n= a string. Since the = must stand before the first
// quote, a quoted word here means a quoted value.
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
      // Reached only by unquoted values, so quoting is the way to store digits as text.
      p.values.emplace_back(key, *n);
    } else if (!value.empty() && digits(value[0] == '-' ? value.substr(1) : value)) {
      throw Bad("prefs: the number " + value + " is too large");
    } else {
      p.values.emplace_back(key, value);
    }
  }
  return p;
}

// The on, off and days values are taken over as text, without checking that they name times or
// days, so a malformed one is not reported by this parser.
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
  throw Bad("schedule takes add, delete N or clear, not " + quote(sub));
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
    // An unquoted = here means an option such as value= was written where the selector belongs.
    if (e.selector.empty() || unquotedEquals(w[from + 1]) != std::string::npos) {
      throw Bad("expect pending needs a SELECTOR, found " + quote(e.selector));
    }
    // The remaining words are read by hand instead of through keyValues, because `at` and `in`
    // take the following word as their argument. They may stand before or after value=.
    size_t i = from + 2;
    while (i < w.size()) {
      const std::string& word = w[i].text;
      if (word == "at" || word == "in") {
        // Once either form has been seen, `when` is no longer Any, so this one test refuses a
        // repeated word as well as a mix of the two.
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
          // A leading + is allowed, so a duration can be written as in a time mark: `in +5s` and
          // `in 5s` mean the same.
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
    // The text is taken whole, without a search for an =, so a log line that contains one needs no
    // special treatment. The options start at the word after it.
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
  throw Bad("expect takes radio, pending, no-pending, log or sets, not " + quote(sub));
}

// `at` is the index of the command word: 0, or 1 when a time mark precedes it. The parsers called
// from here get the index of the first argument and have to account for the words after it, so
// that surplus words become errors instead of being ignored.
Action parseCommand(const std::vector<Word>& w, size_t at) {
  const std::string& cmd = w[at].text;
  size_t from = at + 1;
  // `what` serves both as the command name in oneWord's messages and as the subject of onOff's
  // message.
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
      throw Bad("tethering-bundle takes absent or present, not " + quote(s));
    return SetTetheringBundle{s == "present"};
  }
  if (cmd == "monitor") {
    const std::string& s = oneWord(w, from, "monitor", "unavailable or available");
    if (s != "unavailable" && s != "available") {
      throw Bad("monitor takes unavailable or available, not " + quote(s));
    }
    return SetMonitor{s == "available"};
  }
  if (cmd == "boot") {
    noArguments(w, from, "boot");
    return Boot{};
  }
  if (cmd == "radio") return parseRadio(w, from);
  if (cmd == "wifi") return parseWifi(w, from);
  // These commands share the check for surplus words. The last return is reached only by `mark`,
  // so a name added to the condition also needs its own return above it.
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
  throw Bad("unknown statement " + quote(cmd));
}

template <class... T>
bool holds(const Action& a) {
  return (std::holds_alternative<T>(a) || ...);
}

char* formatIso(char* buf, size_t n, const LocalTime& t) {
  std::snprintf(buf, n, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buf;
}

}  // namespace

std::string LocalTime::iso() const {
  char buf[40];
  return formatIso(buf, sizeof buf, *this);
}

// An action type not listed here counts as Device. A new setup or expectation type must be added
// to its list, or Checker::check will apply the wrong rules to it before boot.
Kind kindOf(const Action& a) {
  if (holds<SetSystem, SetZone, SetStart, SetTetheringBundle, SetMonitor, Boot>(a))
    return Kind::Setup;
  if (holds<ExpectRadio, ExpectPending, ExpectNoPending, ExpectLog, ExpectSets, MarkWindow, Status>(
          a)) {
    return Kind::Expectation;
  }
  if (holds<TimeOnly>(a)) return Kind::TimeOnly;
  return Kind::Device;
}

// Units may be skipped but not repeated or reordered, since the search for a unit starts after the
// last one used. 2d7h30m gives 172800 + 25200 + 1800 = 199800; in 7h2d the d is no longer found
// after h and the text is refused. `seconds` is written only on success.
bool parseDuration(std::string_view s, long long& seconds) {
  static const std::pair<char, long long> kUnits[] = {
      {'d', 86400}, {'h', 3600}, {'m', 60}, {'s', 1}};
  if (s.empty()) return false;
  long long total = 0;
  size_t unit = 0;  // index of the next unit allowed
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // Refuses a unit without a number, a number without a unit, and more than 12 digits. The digit
    // limit keeps stoll from throwing and the sum from overflowing: 999999999999 days is about
    // 8.6e16 seconds, well inside long long.
    if (i == start || i == s.size() || i - start > 12) return false;
    long long n = std::stoll(std::string(s.substr(start, i - start)));
    size_t u = unit;
    while (u < 4 && kUnits[u].first != s[i]) ++u;
    if (u == 4) return false;
    total += n * kUnits[u].second;
    unit = u + 1;
    ++i;
  }
  // A century is more than any scenario needs and keeps the calendar in range.
  if (total > 100LL * 366 * 86400) return false;
  seconds = total;
  return true;
}

// An empty result means either a line with nothing on it or a line with an error; only `errors`
// tells them apart. At most one error is recorded for a line, because the first Bad ends its
// parsing.
std::optional<Statement> parseLine(std::string_view raw, int lineNo, std::vector<Error>& errors) {
  // Lines are split at \n, so text with CRLF line ends still carries the \r here. It would
  // otherwise become part of the last word.
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  try {
    if (!validUtf8(raw)) throw Bad("the line is not UTF-8 text");
    std::vector<Word> words = splitWords(raw);
    if (words.empty()) return std::nullopt;
    Statement st;
    st.line = lineNo;
    size_t at = 0;
    const Word& first = words[0];
    // Reading text[0] relies on an unquoted word having at least one character. A quoted "+5s" is
    // not a time mark and goes on to be looked up as a command.
    if (!first.quoted() && (first.text[0] == '+' || first.text[0] == '@')) {
      st.mark = parseMark(first.text);
      at = 1;
    }
    if (at < words.size()) {
      st.action = parseCommand(words, at);
      // Cut from the raw line, so quotes and escapes stay as written while the time mark and a
      // trailing comment are left out. The checker uses this text in its messages.
      st.text = std::string(raw.substr(words[at].begin, words.back().end - words[at].begin));
    } else {
      // A time mark standing alone is a statement too: it moves the clock and does nothing else.
      st.action = TimeOnly{};
    }
    return st;
  } catch (const Bad& e) {
    errors.push_back(Error{lineNo, e.what()});
    return std::nullopt;
  }
}

std::string isoOf(const cal::Calendar& calendar, double date) {
  std::string s = calendar.format(date);  // "YYYY-MM-DD HH:MM:SS"
  if (s.size() > 10) s[10] = 'T';
  return s;
}

// ---- Checker ----

Checker::Checker(bool live) : live_(live) {}
Checker::~Checker() = default;

// Fixes the zone and the start for the rest of the run, which is why check() refuses setup
// statements afterwards. In live mode the clock starts at `realNow` and the scenario's start time
// plays no part.
void Checker::boot(int line, std::vector<Error>& errors, double realNow) {
  booted_ = true;
  calendar_ = std::make_unique<cal::Calendar>(setup_.zone);
  if (live_) {
    start_ = now_ = realNow;
    return;
  }
  const LocalTime& s = setup_.start;
  // A local time can be missing from its zone: 2024-03-31T02:30 does not exist in Europe/Berlin,
  // where the clocks jump from 02:00 to 03:00. The error names the line of the `start` statement
  // if there was one, otherwise the line that caused the boot.
  auto t = calendar_->dateFromLocal(s.year, s.month, s.day, s.hour, s.minute, s.second, true);
  if (!t) {
    errors.push_back(Error{setup_.startLine ? setup_.startLine : line,
                           "the start time " + s.iso() + " does not exist in " + setup_.zone +
                               " (the clocks go forward over it)"});
    // The boot goes on after the error, with a time found by the call's other mode, so that the
    // statements that follow are still checked in the same pass.
    t = calendar_->dateFromLocal(s.year, s.month, s.day, s.hour, s.minute, s.second, false);
  }
  start_ = now_ = *t;
}

bool Checker::bootNow(double realNow, std::vector<Error>& errors) {
  if (booted_) return false;
  boot(0, errors, realNow);
  return true;
}

// Needs a booted checker, because the calendar is created by boot(). It does not move the clock
// itself; when it returns nothing, the error has already been recorded.
std::optional<double> Checker::resolve(const TimeMark& m, int line, std::vector<Error>& errors) {
  const cal::Calendar& c = *calendar_;
  const LocalTime& l = m.local;
  switch (m.kind) {
    case TimeMark::Relative:
      // Counted from the running clock, not from the start: +5s followed by +10s ends 15 seconds
      // after the time before the first mark.
      return now_ + static_cast<double>(m.seconds);
    case TimeMark::Absolute: {
      auto t = c.dateFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second, true);
      if (!t) {
        errors.push_back(Error{line, "time mark " + m.text + " does not exist in " + setup_.zone +
                                         " (the clocks go forward over it)"});
        return std::nullopt;
      }
      // A mark equal to the current time is accepted, so several statements can share one moment.
      if (*t < now_) {
        errors.push_back(
            Error{line, "time mark " + m.text + " is before the current time " + isoOf(c, now_)});
        return std::nullopt;
      }
      return *t;
    }
    case TimeMark::TimeOfDay: {
      // Looks for the first such time at or after now, from today up to three days ahead. At 23:50
      // the mark @00:10 gives a time already past for today, so the next day is tried and matches.
      // A day on which the clocks jump over the time is skipped.
      cal::DateComponents today = c.components(now_);
      std::optional<double> best;
      for (int k = 0; k <= 3 && !best; ++k) {
        auto t = c.dateFromLocal(today.year, today.month, today.day + k, l.hour, l.minute, l.second,
                                 true);
        if (!t) continue;
        if (*t >= now_) {
          best = *t;
          break;
        }
        // The later occurrence of a time repeated when the clocks go back.
        for (double shift : {1800.0, 3600.0, 7200.0}) {
          // When 03:00 goes back to 02:00 and it is now the second 02:10, the first 02:30 is 40
          // minutes past. Adding 3600 gives the second 02:30, which shows the same clock reading
          // and is still ahead. The comparison of the reading is what rejects a shift on an
          // ordinary day.
          double again = *t + shift;
          cal::DateComponents x = c.components(again);
          if (again >= now_ && x.hour == l.hour && x.minute == l.minute && x.second == l.second) {
            best = again;
            break;
          }
        }
      }
      if (!best) {
        errors.push_back(Error{line, "time mark " + m.text + " cannot be reached"});
      }
      return best;
    }
  }
  return std::nullopt;
}

// Has to be called once per statement, in file order, because it advances the shared clock and
// setup. Setup statements only record values, and the others get their time here. A statement
// refused by an early return keeps its time as it was.
void Checker::check(Statement& st, std::vector<Error>& errors, double realNow) {
  const Kind kind = kindOf(st.action);
  if (kind == Kind::Setup) {
    const bool isBoot = std::holds_alternative<Boot>(st.action);
    if (booted_) {
      errors.push_back(
          Error{st.line, isBoot ? std::string("the device has already booted")
                                : "setup statement " +
                                      quote(st.text.substr(0, st.text.find_first_of(" \t"))) +
                                      " after boot"});
      return;
    }
    // There is no calendar and no running clock before the boot, so a mark could not be resolved.
    if (st.mark) {
      errors.push_back(Error{st.line, "a setup statement takes no time mark"});
      return;
    }
    if (auto* s = std::get_if<SetSystem>(&st.action)) setup_.system = s->version;
    if (auto* z = std::get_if<SetZone>(&st.action)) {
      // An unknown name leaves the previous zone in place, so the calendar is not built from a
      // name that failed this test.
      if (cal::isKnownTimeZone(z->name)) {
        setup_.zone = z->name;
      } else {
        errors.push_back(Error{st.line, "unknown time zone " + quote(z->name)});
      }
    }
    if (auto* s = std::get_if<SetStart>(&st.action)) {
      if (live_) {
        errors.push_back(Error{st.line, "start cannot be used with --live: the real clock runs"});
      } else {
        setup_.start = s->local;
        setup_.startLine = st.line;
      }
    }
    if (auto* t = std::get_if<SetTetheringBundle>(&st.action)) setup_.tetheringBundle = t->present;
    if (auto* m = std::get_if<SetMonitor>(&st.action)) setup_.monitor = m->available;
    if (isBoot) {
      boot(st.line, errors, realNow);
      st.time = now_;
      bootLine_ = 0;
    }
    return;
  }

  if (!booted_) {
    // A known boot line means that an explicit `boot` is still to come, so this statement
    // describes the device as it is before booting. Whatever needs a clock or a running
    // SpringBoard is refused. What remains is flagged preBoot and gets no time.
    if (bootLine_ > 0) {
      const std::string bootsAt = " (the device boots at line " + std::to_string(bootLine_) + ")";
      if (st.mark) {
        errors.push_back(Error{st.line, "time mark before boot" + bootsAt});
        return;
      }
      if (kind == Kind::Expectation && !std::holds_alternative<MarkWindow>(st.action)) {
        errors.push_back(Error{st.line, "expectation before boot" + bootsAt});
        return;
      }
      if (holds<LockAfterCall, Post>(st.action)) {
        errors.push_back(
            Error{st.line, st.text + " before boot: SpringBoard is not running yet" + bootsAt});
        return;
      }
      st.preBoot = true;
      return;
    }
    // With no boot statement announced, the first statement that is not setup boots the device.
    // bootBefore records that the boot belongs just ahead of this statement.
    boot(st.line, errors, realNow);
    st.bootBefore = true;
  }

  // In live mode the clock catches up with real time but does not run backwards: if an earlier
  // mark has moved it past `realNow`, it stays there.
  if (live_ && realNow > now_) now_ = realNow;
  if (st.mark) {
    // A mark that fails to resolve leaves the clock where it was, and the statement is still
    // stamped, so later statements can go on being checked.
    if (auto t = resolve(*st.mark, st.line, errors)) now_ = *t;
  }
  st.time = now_;
  if (auto* e = std::get_if<ExpectPending>(&st.action)) {
    // Counted from the time after the statement's own mark: with the clock at 100, `+5s expect
    // pending X in 10s` moves it to 105 and is due at 115.
    if (e->when == ExpectPending::In) e->due = now_ + static_cast<double>(e->in);
    if (e->when == ExpectPending::At) {
      const LocalTime& l = e->at;
      auto t = calendar_->dateFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second, true);
      if (!t) {
        errors.push_back(Error{st.line, l.iso() + " does not exist in " + setup_.zone +
                                            " (the clocks go forward over it)"});
      } else {
        e->due = *t;
      }
    }
  }
}

// Parses the whole text before checking any of it, since the checker has to know in advance
// whether a boot statement follows. Both passes add to the same list, so syntax errors do not keep
// the later checks from running.
bool parseScript(std::string_view text, Script& script, std::vector<Error>& errors) {
  const size_t before = errors.size();
  std::vector<Statement> statements;
  int lineNo = 0;
  size_t pos = 0;
  // The position may equal the size: text that ends in a newline yields one more, empty line, and
  // so does empty text. It adds no statement.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    ++lineNo;
    if (auto st = parseLine(line, lineNo, errors)) statements.push_back(std::move(*st));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  Checker checker;
  // Only the first boot is announced; a second one is reported by check() as already booted. This
  // must happen before the first check(), which would otherwise boot the device at the first
  // statement that is not setup.
  for (const Statement& st : statements) {
    if (std::holds_alternative<Boot>(st.action)) {
      checker.expectBoot(st.line);
      break;
    }
  }
  for (Statement& st : statements) checker.check(st, errors);
  if (!checker.booted()) {
    // A file of setup statements only still boots the device at its end.
    checker.bootNow(0, errors);
  }
  // The script is filled in even when there were errors, so the return value has to be tested
  // before it is used. Comparing sizes lets the caller pass a list that already holds entries
  // without making this call fail.
  script.statements = std::move(statements);
  script.setup = checker.setup();
  script.start = checker.startTime();
  return errors.size() == before;
}

}  // namespace scn
