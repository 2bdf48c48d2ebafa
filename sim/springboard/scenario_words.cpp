// The words of a scenario line and their values (see scenario_words.h).
#include "sim/springboard/scenario_words.h"

#include <charconv>
#include <climits>
#include <cstdio>

#include "sim/tool/suggest.h"

namespace scn {
namespace detail {

// ---- Words ----

std::vector<Word> splitWords(std::string_view line) {
  // Each pass of the outer loop skips one blank, stops at a comment, or reads one whole word. A
  // word can mix plain and quoted parts: `name="a b"c` gives the single text `name=a bc`.
  std::vector<Word> words;
  size_t i = 0;
  while (i < line.size()) {
    char c = line[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    // An unquoted '#' ends the line even when it touches a word. In `lock#now` the inner loop
    // stops at '#', the word `lock` is stored, and this test then drops the rest.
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
      // The position is in the text without quotes, not in the raw line. An empty `""` adds no
      // characters but still leaves an entry here, so quoted() can tell it from nothing at all.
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
    // One past the last raw character, closing quote included, so `end - begin` can be larger than
    // the size of the text.
    w.end = i;
    words.push_back(std::move(w));
  }
  return words;
}

std::string quote(const std::string& s) {
  return "\"" + s + "\"";
}

std::string suggest(const std::string& word, std::initializer_list<const char*> candidates) {
  return tool::didYouMean(word, std::vector<std::string>(candidates.begin(), candidates.end()));
}

// ---- Values ----

bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits are tested on the part after the sign, so "-" alone and "+5" give nothing. The conversion
// then runs over the whole of `s`, sign included, which also lets the lowest negative value
// through. A number too large for long long gives nothing, just like a malformed one.
std::optional<long long> wholeNumber(std::string_view s, bool allowMinus) {
  std::string_view body = s;
  if (allowMinus && !body.empty() && body.front() == '-') body.remove_prefix(1);
  if (!digits(body)) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// `what` is either a key with its '=' ("count=") or a description ("number of downloads").
std::string badValue(const std::string& what, const std::string& value) {
  // `what` must not be empty, since its last character picks the form: "count=" with x gives `bad
  // count=x`, while "number of downloads" gives `bad number of downloads "x"`.
  return "bad " + (what.back() == '=' ? what + value : what + " " + quote(value));
}

}  // namespace

int count(const std::string& value, const std::string& what) {
  auto v = wholeNumber(value, false);
  // The range is tested on the wide value before the cast, so 2147483648 is refused instead of
  // wrapping to a negative int.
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

// Empty parts are kept: "a,,b" gives three parts and "a," gives "a" and "". Only a wholly empty
// string gives no parts.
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

namespace {

// `month` must be 1 to 12, because it indexes the table. The year 2000 is a leap year by the 400
// rule, 1900 is not.
int daysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "HH:MM" or "HH:MM:SS" into the time fields.
bool parseClock(std::string_view s, LocalTime& t) {
  // The length is settled first, so that the fixed positions read below exist.
  if (s.size() != 5 && s.size() != 8) return false;
  if (s[2] != ':' || (s.size() == 8 && s[5] != ':')) return false;
  if (!digits(s.substr(0, 2)) || !digits(s.substr(3, 2)) ||
      (s.size() == 8 && !digits(s.substr(6, 2)))) {
    return false;
  }
  t.hour = (s[0] - '0') * 10 + (s[1] - '0');
  t.minute = (s[3] - '0') * 10 + (s[4] - '0');
  t.second = s.size() == 8 ? (s[6] - '0') * 10 + (s[7] - '0') : 0;
  // The ranges are tested after the fields are stored, so `t` may already be changed when this
  // answers false. 24:00 and a leap second (:60) are refused.
  return t.hour < 24 && t.minute < 60 && t.second < 60;
}

// "YYYY-MM-DDTHH:MM[:SS]"
bool parseDateTime(std::string_view s, LocalTime& t) {
  // 16 is the length without seconds. A longer text gets its exact length checked by parseClock,
  // which takes only 5 or 8 characters after the 'T'.
  if (s.size() < 16 || s[4] != '-' || s[7] != '-' || s[10] != 'T') return false;
  if (!digits(s.substr(0, 4)) || !digits(s.substr(5, 2)) || !digits(s.substr(8, 2))) return false;
  t.year = std::stoi(std::string(s.substr(0, 4)));
  t.month = std::stoi(std::string(s.substr(5, 2)));
  t.day = std::stoi(std::string(s.substr(8, 2)));
  // The month is tested before daysIn is called, since that call needs a valid month. 2023-02-29
  // fails here and 2024-02-29 passes.
  if (t.year < 1 || t.month < 1 || t.month > 12 || t.day < 1 || t.day > daysIn(t.year, t.month)) {
    return false;
  }
  return parseClock(s.substr(11), t);
}

}  // namespace

LocalTime dateTime(const std::string& s, const std::string& what) {
  LocalTime t;
  if (!parseDateTime(s, t)) {
    throw Bad(what + ": bad date and time " + quote(s) + ": expected YYYY-MM-DDTHH:MM[:SS]");
  }
  return t;
}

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
  // Any first character other than '+' is dropped unseen, so the caller must have made sure of the
  // '@'. A 'T' or '-' in the rest means a full date: "@07:30" is a time of day, and
  // "@2024-05-01T07:30" is absolute.
  std::string_view body = std::string_view(word).substr(1);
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

// Where a key=value word splits: its first '=' before any quoted part (npos when none).
size_t unquotedEquals(const Word& w) {
  // With no quotes the limit is the end of the text, and npos is never below it, so a missing '='
  // also gives npos. In `"a=b"` the quote starts at 0 and '=' stands at 1, so the word is no
  // key=value pair.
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
    // An '=' in first place would leave an empty key, so "=5" is refused like a word with no '='.
    if (eq == std::string::npos || eq == 0) {
      throw Bad(command + ": expected key=value, found " + quote(w.text));
    }
    std::string key = w.text.substr(0, eq);
    bool known = false;
    for (const char* a : allowed) known = known || key == a;
    if (!known) throw Bad(command + ": unknown argument " + quote(key) + suggest(key, allowed));
    if (out.count(key)) throw Bad(command + ": argument " + quote(key) + " given twice");
    // Only the first '=' splits, so `text=a=b` has the value "a=b". The quoted flag lets a caller
    // tell `key=""` from `key=`, whose values are both empty.
    out.emplace(std::move(key), KeyValue{w.text.substr(eq + 1), w.quoted()});
  }
  return out;
}

void noArguments(const std::vector<Word>& w, size_t from, const std::string& command) {
  if (w.size() > from) throw Bad(command + " takes no arguments, found " + quote(w[from].text));
}

// The result refers into `w`, so the words must outlive its use.
const std::string& oneWord(const std::vector<Word>& w, size_t from, const std::string& command,
                           const char* what) {
  if (w.size() <= from) throw Bad(command + " needs " + what);
  if (w.size() > from + 1)
    throw Bad(command + " takes only " + what + ", found " + quote(w[from + 1].text));
  return w[from].text;
}

}  // namespace detail

namespace {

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

// Adds up number and unit pairs: "2d7h30m" is 172800 + 25200 + 1800 = 199800 seconds. `seconds` is
// written only on success.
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
    // limit keeps stoll and the products below within long long.
    if (i == start || i == s.size() || i - start > 12) return false;
    long long n = std::stoll(std::string(s.substr(start, i - start)));
    // The search begins after the last unit used, which enforces largest first and each unit once.
    // After 'h' only 'm' and 's' remain, so "1h2d" and "1h2h" run to the end of the table and
    // fail.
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

}  // namespace scn
