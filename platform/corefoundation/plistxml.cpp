// XML property lists: an iterative reader (no recursion, so no nesting can exhaust the stack)
// and a writer.
//
// The reader takes UTF-8 with or without a byte order mark, UTF-16 in either byte order (by
// its mark, or by how the opening "<" is stored) and ISO-8859-1 when the declaration says so;
// other bytes are taken as they stand. Texts keep what their characters and references say:
// a NUL from "&#0;", a lone surrogate from "&#xD800;" or from UTF-16 (kept in the generalised
// form of platform/foundation/utf8.h), bytes that are not UTF-8. Line ends in text become LF,
// as in every XML reader.
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corefoundation/plistcodec.h"
#include "platform/corefoundation/plistxml.h"
#include "platform/foundation/utf8.h"

namespace plistcodec::xml {
namespace {

constexpr std::string_view kPrefix = "XML property list: ";

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// ---- The document as text ----

// The encoding the XML declaration names, or empty.
std::string_view declaredEncoding(std::string_view t) {
  if (t.substr(0, 5) != "<?xml") return {};
  size_t end = t.find("?>");
  size_t at = t.substr(0, end).find("encoding");
  if (at == std::string_view::npos) return {};
  size_t open = t.find_first_of("\"'", at);
  if (open == std::string_view::npos || open > end) return {};
  size_t close = t.find(t[open], open + 1);
  if (close == std::string_view::npos || close > end) return {};
  return t.substr(open + 1, close - open - 1);
}

bool toText(std::string_view in, std::string* out, std::string* error) {
  auto byte = [&](size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : 0x100; };
  int utf16 = 0;  // 1: big-endian, 2: little-endian
  if (byte(0) == 0xFE && byte(1) == 0xFF) {
    utf16 = 1;
    in.remove_prefix(2);
  } else if (byte(0) == 0xFF && byte(1) == 0xFE) {
    utf16 = 2;
    in.remove_prefix(2);
  } else if (byte(0) == 0 && byte(1) == '<') {
    utf16 = 1;
  } else if (byte(0) == '<' && byte(1) == 0) {
    utf16 = 2;
  } else if (byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    in.remove_prefix(3);
  }
  if (utf16) {
    if (in.size() % 2) {
      setError(error, std::string(kPrefix) + "UTF-16 text of an odd number of bytes");
      return false;
    }
    std::vector<uint16_t> units(in.size() / 2);
    for (size_t i = 0; i < units.size(); ++i) {
      auto hi = static_cast<unsigned char>(in[2 * i + (utf16 == 1 ? 0 : 1)]);
      auto lo = static_cast<unsigned char>(in[2 * i + (utf16 == 1 ? 1 : 0)]);
      units[i] = static_cast<uint16_t>((hi << 8) | lo);
    }
    *out = utf8::fromUtf16(units);
    return true;
  }
  std::string_view encoding = declaredEncoding(in);
  if (equalsNoCase(encoding, "iso-8859-1") || equalsNoCase(encoding, "latin1") ||
      equalsNoCase(encoding, "latin-1") || equalsNoCase(encoding, "iso8859-1")) {
    out->clear();
    out->reserve(in.size());
    for (unsigned char c : in) utf8::append(*out, c);
    return true;
  }
  out->assign(in);
  return true;
}

// ---- Values of scalar elements ----

bool parseInteger(std::string_view s, Int128* out) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty()) return false;
  const UInt128 limit = (UInt128(1) << 127) - (negative ? 0 : 1);
  UInt128 v = 0;
  for (char c : s) {
    unsigned d = c >= '0' && c <= '9'   ? unsigned(c - '0')
                 : c >= 'a' && c <= 'f' ? unsigned(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? unsigned(c - 'A' + 10)
                                        : 99;
    if (d >= base || v > (limit - d) / base) return false;
    v = v * base + d;
  }
  *out = negative ? static_cast<Int128>(UInt128(0) - v) : static_cast<Int128>(v);
  return true;
}

bool parseReal(std::string_view s, double* out) {
  s = trim(s);
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalsNoCase(body, "nan")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (equalsNoCase(body, "inf") || equalsNoCase(body, "infinity")) {
    *out = negative ? -HUGE_VAL : HUGE_VAL;
    return true;
  }
  if (body.empty() || !(std::isdigit(static_cast<unsigned char>(body[0])) || body[0] == '.')) {
    return false;
  }
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (end != body.data() + body.size()) return false;
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small zero, as strtod answers.
    bool tiny = body.find_first_of("eE") != std::string_view::npos &&
                body[body.find_first_of("eE") + 1] == '-';
    v = tiny ? 0.0 : HUGE_VAL;
  } else if (ec != std::errc()) {
    return false;
  }
  *out = negative ? -v : v;
  return true;
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2);
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

constexpr int64_t kReferenceDay = 11323;  // 2001-01-01, in days since 1970-01-01

// "YYYY-MM-DDTHH:MM:SSZ", where everything after the year may be left off from any point on,
// the seconds may carry a fraction and the Z may be missing; a year may have a sign.
bool parseDate(std::string_view s, double* since2001) {
  s = trim(s);
  size_t i = 0;
  auto number = [&](size_t minDigits, size_t maxDigits, int64_t* v) {
    size_t start = i;
    *v = 0;
    while (i < s.size() && i - start < maxDigits && s[i] >= '0' && s[i] <= '9') {
      *v = *v * 10 + (s[i++] - '0');
    }
    return i - start >= minDigits;
  };
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int64_t year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  if (!number(1, 9, &year)) return false;
  if (negative) year = -year;
  auto separator = [&](char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  };
  bool ok = true;
  if (separator('-')) {
    ok = number(2, 2, &month);
    if (ok && separator('-')) {
      ok = number(2, 2, &day);
      if (ok && separator('T')) {
        ok = number(2, 2, &hour);
        if (ok && separator(':')) {
          ok = number(2, 2, &minute);
          if (ok && separator(':')) ok = number(2, 2, &second);
        }
      }
    }
  }
  if (!ok || month < 1 || month > 12 || day < 1 ||
      day > static_cast<int64_t>(daysInMonth(year, static_cast<unsigned>(month))) || hour > 23 ||
      minute > 59 || second > 59) {
    return false;
  }
  double fraction = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = i;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start + 1) return false;
    std::string digits = "0" + std::string(s.substr(start, i - start));
    std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
  }
  if (i < s.size() && s[i] == 'Z') ++i;
  if (i != s.size()) return false;
  int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  int64_t seconds = (days - kReferenceDay) * 86400 + hour * 3600 + minute * 60 + second;
  *since2001 = static_cast<double>(seconds) + fraction;
  return true;
}

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Characters outside the alphabet (line breaks, indentation) are passed over, and so is a
// '=' that ends no group of four: the data goes on after it ("AAAA=BBBB" is six bytes). The
// padding that ends a group ("YQ==", "YWI=") ends the data, and a last group may leave its
// padding out. False for text that holds more than its bytes: letters after the padding
// that ended the data, or a lone letter at the end (six bits, no byte).
bool decodeBase64(std::string_view s, std::vector<uint8_t>* out) {
  out->clear();
  out->reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  int inGroup = 0;  // letters of the group under way
  int pads = 0;     // '=' since its last letter
  bool ended = false;
  for (char c : s) {
    if (c == '=') {
      if (inGroup >= 2 && inGroup + ++pads >= 4) ended = true;
      continue;
    }
    int v = base64Value(c);
    if (v < 0) continue;
    if (ended) return false;
    pads = 0;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    inGroup = (inGroup + 1) % 4;
    if (bits >= 8) {
      bits -= 8;
      out->push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return ended || inGroup != 1;
}

// Joins a high surrogate and a low one that follow each other (as "&#xD83D;&#xDE00;" gives
// them) into the one code point they stand for.
std::string pairSurrogates(std::string s) {
  auto at = [&](size_t i, unsigned char lo, unsigned char hi) {
    auto c = static_cast<unsigned char>(s[i + 1]);
    return static_cast<unsigned char>(s[i]) == 0xED && c >= lo && c <= hi &&
           (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
  };
  if (s.find('\xED') == std::string::npos) return s;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (i + 6 <= s.size() && at(i, 0xA0, 0xAF) && at(i + 3, 0xB0, 0xBF)) {
      size_t p = i;
      uint32_t high = utf8::next(s, &p);
      uint32_t low = utf8::next(s, &p);
      utf8::append(out, 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
      i += 6;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// ---- Reading ----

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  Ref<> read(std::string* error) {
    error_ = error;
    auto failed = [this](const std::string& what) {
      fail(what);
      return Ref<>();
    };
    if (t_.find('\0') != std::string_view::npos) return failed("holds a NUL byte");
    Ref<> root;
    while (true) {
      size_t lt = t_.find('<', p_);
      if (!trim(t_.substr(p_, lt == std::string_view::npos ? lt : lt - p_)).empty()) {
        return failed(stack_.empty() ? "text outside the list" : "text between elements");
      }
      if (lt == std::string_view::npos) break;
      p_ = lt;
      if (!skipMarkup(stack_.empty() && !root)) return nullptr;
      if (p_ != lt) continue;
      if (root) return failed("more than one top-level element");
      Ref<> value;
      if (!element(&value)) return nullptr;
      if (value && stack_.empty()) root = value;
      if (value && !stack_.empty() && !deliver(std::move(value))) return nullptr;
    }
    if (!stack_.empty()) return failed("ends inside <" + std::string(stack_.back().name) + ">");
    if (!root) return failed("holds no value");
    return root;
  }

 private:
  struct Frame {
    std::string_view name;  // "plist", "array" or "dict"
    std::vector<Ref<>> items;
    NSDictionary::Map map;
    std::string key;
    bool haveKey = false;
  };

  bool fail(const std::string& what) {
    setError(error_, std::string(kPrefix) + what);
    return false;
  }

  // Counts one more object (a value or a key) of `bytes` bytes of text or data against the
  // limits both readers share; every element is an object of its own.
  bool counted(size_t bytes) {
    if (++objects_ > kMaxObjects) return fail("too many objects");
    bytes_ += bytes;
    if (bytes_ > kMaxExpandedBytes) return fail("too large once expanded");
    return true;
  }

  // Comments, processing instructions and (before the list) declarations are passed over;
  // `p_` stays where it was when the markup at `p_` is none of them.
  bool skipMarkup(bool prolog) {
    std::string_view terminator;
    if (t_.compare(p_, 4, "<!--") == 0) {
      terminator = "-->";
    } else if (t_.compare(p_, 2, "<?") == 0) {
      terminator = "?>";
    } else if (t_.compare(p_, 2, "<!") == 0) {
      if (!prolog) return fail("a declaration inside the list");
      // A declaration, with an internal subset in brackets, quotes respected.
      char quote = 0;
      int brackets = 0;
      for (size_t i = p_ + 2; i < t_.size(); ++i) {
        char c = t_[i];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '[') {
          ++brackets;
        } else if (c == ']') {
          --brackets;
        } else if (c == '>' && brackets <= 0) {
          p_ = i + 1;
          return true;
        }
      }
      return fail("unterminated declaration");
    } else {
      return true;
    }
    size_t end = t_.find(terminator, p_ + 2);
    if (end == std::string_view::npos) return fail("unterminated comment or instruction");
    p_ = end + terminator.size();
    return true;
  }

  // The tag at `p_`: its name, whether it closes an element or closes itself; `p_` moves past.
  bool tag(std::string_view* name, bool* closing, bool* selfClosing) {
    size_t i = p_ + 1;
    *closing = i < t_.size() && t_[i] == '/';
    if (*closing) ++i;
    size_t start = i;
    while (i < t_.size() && !isBlank(t_[i]) && t_[i] != '/' && t_[i] != '>' && t_[i] != '<') ++i;
    *name = t_.substr(start, i - start);
    if (name->empty()) return fail("a tag without a name");
    char quote = 0;
    *selfClosing = false;
    for (; i < t_.size(); ++i) {
      char c = t_[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        if (*closing) break;
        quote = c;
      } else if (c == '>') {
        p_ = i + 1;
        return true;
      } else if (c == '/' && !*closing) {
        size_t j = i + 1;
        while (j < t_.size() && isBlank(t_[j])) ++j;
        *selfClosing = j < t_.size() && t_[j] == '>';
        if (!*selfClosing) break;
      } else if (c == '<' || (!isBlank(c) && *closing)) {
        break;
      }
    }
    return fail("a malformed or unterminated tag <" + std::string(*name) + ">");
  }

  void appendText(std::string& out, std::string_view raw) {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\r') {
        out += raw[i];
        continue;
      }
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
  }

  bool reference(std::string& out) {
    size_t semi = t_.find(';', p_);
    if (semi == std::string_view::npos || semi - p_ > 12) return fail("a malformed reference");
    std::string_view ref = t_.substr(p_ + 1, semi - p_ - 1);
    p_ = semi + 1;
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    for (auto [name, c] : kNamed) {
      if (ref == name) {
        out += c;
        return true;
      }
    }
    if (ref.size() < 2 || ref[0] != '#')
      return fail("an unknown entity &" + std::string(ref) + ";");
    ref.remove_prefix(1);
    int base = 10;
    if (ref[0] == 'x' || ref[0] == 'X') {
      base = 16;
      ref.remove_prefix(1);
    }
    uint32_t cp = 0;
    auto [end, ec] = std::from_chars(ref.data(), ref.data() + ref.size(), cp, base);
    if (ref.empty() || ec != std::errc() || end != ref.data() + ref.size() || cp > 0x10FFFF) {
      return fail("a malformed character reference");
    }
    utf8::append(out, cp);
    return true;
  }

  // The text of element `name` up to its closing tag: character data, references and CDATA
  // sections; comments and processing instructions inside it are passed over.
  bool text(std::string_view name, std::string* out) {
    out->clear();
    while (true) {
      size_t next = t_.find_first_of("<&", p_);
      if (next == std::string_view::npos) return fail("unterminated <" + std::string(name) + ">");
      appendText(*out, t_.substr(p_, next - p_));
      p_ = next;
      if (t_[p_] == '&') {
        if (!reference(*out)) return false;
      } else if (t_.compare(p_, 9, "<![CDATA[") == 0) {
        size_t end = t_.find("]]>", p_ + 9);
        if (end == std::string_view::npos) return fail("unterminated CDATA section");
        appendText(*out, t_.substr(p_ + 9, end - p_ - 9));
        p_ = end + 3;
      } else if (t_.compare(p_, 4, "<!--") == 0 || t_.compare(p_, 2, "<?") == 0) {
        if (!skipMarkup(false)) return false;
      } else {
        std::string_view closeName;
        bool closing = false, selfClosing = false;
        if (!tag(&closeName, &closing, &selfClosing)) return false;
        if (!closing || closeName != name) {
          return fail("<" + std::string(name) + "> holds <" + std::string(closing ? "/" : "") +
                      std::string(closeName) + ">");
        }
        *out = pairSurrogates(std::move(*out));
        return true;
      }
    }
  }

  // The element whose tag is at `p_`: a scalar's value in `*value`, or a container opened or
  // closed (a closed container's value in `*value`).
  bool element(Ref<>* value) {
    std::string_view name;
    bool closing = false, selfClosing = false;
    if (!tag(&name, &closing, &selfClosing)) return false;
    if (closing) {
      if (stack_.empty() || stack_.back().name != name) {
        return fail("an unexpected </" + std::string(name) + ">");
      }
      Frame f = std::move(stack_.back());
      stack_.pop_back();
      if (name == "plist") {
        if (f.items.empty()) return fail("an empty <plist>");
        // Readers differ on which of several values they take: a list holds exactly one.
        if (f.items.size() > 1) return fail("a <plist> holding more than one value");
        *value = std::move(f.items.front());
      } else if (name == "array") {
        *value = NSArray::make(std::move(f.items));
      } else {
        if (f.haveKey) return fail("a key without a value");
        *value = NSDictionary::make(std::move(f.map));
      }
      return true;
    }
    if (name == "plist" || name == "array" || name == "dict") {
      if (name == "plist" && !stack_.empty()) return fail("a <plist> inside the list");
      if (name != "plist") {
        size_t depth = 0;
        for (const Frame& f : stack_) depth += f.name != "plist";
        if (depth >= kMaxDepth) return fail("too deeply nested");
      }
      if (name != "plist" && !counted(0)) return false;
      if (!selfClosing) {
        stack_.push_back(Frame{name, {}, {}, {}, false});
        return true;
      }
      if (name == "plist") return fail("an empty <plist>");
      *value = name == "array" ? Ref<>(NSArray::make()) : Ref<>(NSDictionary::make());
      return true;
    }
    std::string content;
    if (!selfClosing && !text(name, &content)) return false;
    if (name != "data" && !counted(name == "key" || name == "string" ? content.size() : 0)) {
      return false;
    }
    if (name == "key") {
      if (stack_.empty() || stack_.back().name != "dict") return fail("a <key> outside a <dict>");
      Frame& f = stack_.back();
      if (f.haveKey) return fail("two keys in a row");
      f.key = std::move(content);
      f.haveKey = true;
      return true;
    }
    if (name == "string") {
      NSString::Storage storage = NSString::formOf(content);
      *value = NSString::stored(std::move(content), storage);
    } else if (name == "integer") {
      Int128 v = 0;
      if (!parseInteger(content, &v)) return fail("a bad <integer>");
      *value = NSNumber::integer128(v);
    } else if (name == "real") {
      double v = 0;
      if (!parseReal(content, &v)) return fail("a bad <real>");
      *value = NSNumber::real(v);
    } else if (name == "date") {
      double v = 0;
      if (!parseDate(content, &v)) return fail("a bad <date>");
      *value = NSDate::sinceReferenceDate(v);
    } else if (name == "data") {
      std::vector<uint8_t> bytes;
      if (!decodeBase64(content, &bytes)) return fail("a bad <data>");
      if (!counted(bytes.size())) return false;
      *value = NSData::make(std::move(bytes));
      return true;
    } else if (name == "true" || name == "false") {
      if (!trim(content).empty()) return fail("text inside <" + std::string(name) + ">");
      *value = NSNumber::boolean(name == "true");
    } else {
      return fail("an unknown element <" + std::string(name) + ">");
    }
    return true;
  }

  bool deliver(Ref<> value) {
    Frame& f = stack_.back();
    if (f.name == "dict") {
      if (!f.haveKey) return fail("a value without a key");
      f.map.insert_or_assign(std::move(f.key), std::move(value));
      f.key.clear();
      f.haveKey = false;
    } else {
      f.items.push_back(std::move(value));
    }
    return true;
  }

  std::string_view t_;
  size_t p_ = 0;
  std::vector<Frame> stack_;
  std::string* error_ = nullptr;
  uint64_t objects_ = 0;
  uint64_t bytes_ = 0;
};

// ---- Writing ----

class Writer {
 public:
  std::vector<uint8_t> write(id root, std::string* error) {
    error_ = error;
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    if (!value(root, 0)) return {};
    out_ += "</plist>\n";
    return std::vector<uint8_t>(out_.begin(), out_.end());
  }

 private:
  bool fail(const std::string& what) {
    setError(error_, what);
    return false;
  }

  void indent(size_t depth) { out_.append(depth, '\t'); }

  // Characters XML cannot hold as they are (control characters, a CR that a reader would
  // turn into LF, surrogates) go as references, which this reader takes back.
  bool escaped(const std::string& s, NSString::Storage storage, const char* what) {
    if (storage == NSString::Storage::Bytes && !utf8::valid(s)) {
      return fail(std::string(what) + " holds bytes that are not text, which XML cannot hold");
    }
    if (storage == NSString::Storage::Unicode ? !utf8::valid(s) : !utf8::validWithSurrogates(s)) {
      return fail(std::string(what) + " is not valid UTF-8");
    }
    for (size_t i = 0; i < s.size();) {
      size_t start = i;
      uint32_t cp = utf8::next(s, &i);
      if (cp == '<') {
        out_ += "&lt;";
      } else if (cp == '>') {
        out_ += "&gt;";
      } else if (cp == '&') {
        out_ += "&amp;";
      } else if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0xD800 && cp <= 0xDFFF) ||
                 cp == 0xFFFE || cp == 0xFFFF) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "&#x%X;", static_cast<unsigned>(cp));
        out_ += buf;
      } else {
        out_.append(s, start, i - start);
      }
    }
    return true;
  }

  void scalar(const char* tag, const std::string& text, size_t depth) {
    indent(depth);
    out_ += std::string("<") + tag + ">" + text + "</" + tag + ">\n";
  }

  static std::string realText(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "+infinity" : "-infinity";
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
  }

  bool dateText(double since2001, std::string* out) {
    if (!std::isfinite(since2001) || std::fabs(since2001) > 1e15) {
      return fail("a date too far from the reference date for XML");
    }
    auto seconds = static_cast<int64_t>(std::floor(since2001));
    int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    int64_t rest = seconds - days * 86400;
    int64_t year = 0;
    unsigned month = 0, day = 0;
    civilFromDays(days + kReferenceDay, &year, &month, &day);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%04lld-%02u-%02uT%02d:%02d:%02dZ", year < 0 ? "-" : "",
                  static_cast<long long>(year < 0 ? -year : year), month, day,
                  static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                  static_cast<int>(rest % 60));
    *out = buf;
    return true;
  }

  static std::string base64(const std::vector<uint8_t>& b) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < b.size(); i += 3) {
      uint32_t n = uint32_t{b[i]} << 16;
      if (i + 1 < b.size()) n |= uint32_t{b[i + 1]} << 8;
      if (i + 2 < b.size()) n |= b[i + 2];
      out += kAlphabet[(n >> 18) & 63];
      out += kAlphabet[(n >> 12) & 63];
      out += i + 1 < b.size() ? kAlphabet[(n >> 6) & 63] : '=';
      out += i + 2 < b.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
  }

  bool value(id v, size_t depth) {
    if (!v) return fail("nil value");
    if (auto* s = objc::as<NSString>(v)) {
      indent(depth);
      out_ += "<string>";
      if (!escaped(s->str(), s->storage(), "string")) return false;
      out_ += "</string>\n";
      return true;
    }
    if (auto* n = objc::as<NSNumber>(v)) {
      switch (n->kind()) {
        case NSNumber::Kind::Boolean:
          indent(depth);
          out_ += n->boolValue() ? "<true/>\n" : "<false/>\n";
          return true;
        case NSNumber::Kind::Integer:
          scalar("integer", decimalText(n->int128Value()), depth);
          return true;
        case NSNumber::Kind::Real:
          scalar("real", realText(n->doubleValue()), depth);
          return true;
      }
    }
    if (auto* d = objc::as<NSDate>(v)) {
      std::string text;
      if (!dateText(d->timeIntervalSinceReferenceDate(), &text)) return false;
      scalar("date", text, depth);
      return true;
    }
    if (auto* data = objc::as<NSData>(v)) {
      scalar("data", base64(data->bytes()), depth);
      return true;
    }
    if (auto* u = objc::as<PlistUID>(v)) {
      // The form keyed archives use; it reads back as a dictionary.
      if (u->value() >> 127) return fail("a UID too large for XML");
      indent(depth);
      out_ += "<dict>\n";
      indent(depth + 1);
      out_ += "<key>CF$UID</key>\n";
      scalar("integer", decimalText(static_cast<Int128>(u->value())), depth + 1);
      indent(depth);
      out_ += "</dict>\n";
      return true;
    }
    if (objc::as<NSNull>(v)) return fail("null has no XML form");
    auto* array = objc::as<NSArray>(v);
    auto* dict = objc::as<NSDictionary>(v);
    if (!array && !dict) {
      return fail("not a property-list value: " + std::string(class_getName(object_getClass(v))));
    }
    if (depth >= kMaxDepth) return fail("too deeply nested");
    const char* tag = array ? "array" : "dict";
    indent(depth);
    if (array ? array->count() == 0 : dict->count() == 0) {
      out_ += std::string("<") + tag + "/>\n";
      return true;
    }
    out_ += std::string("<") + tag + ">\n";
    if (array) {
      for (const Ref<>& item : array->items()) {
        if (!value(item.get(), depth + 1)) return false;
      }
    } else {
      const NSDictionary::Key* last = nullptr;
      for (const auto& [key, item] : dict->entries()) {
        // Keys of one text in two forms are two keys only where the form is stored.
        if (last && *last == key) return fail("two keys of one text in different forms");
        last = &key;
        indent(depth + 1);
        out_ += "<key>";
        if (!escaped(key, key.storage, "key")) return false;
        out_ += "</key>\n";
        if (!value(item.get(), depth + 1)) return false;
      }
    }
    indent(depth);
    out_ += std::string("</") + tag + ">\n";
    return true;
  }

  std::string out_;
  std::string* error_ = nullptr;
};

}  // namespace

Ref<> decode(std::string_view bytes, std::string* error) {
  std::string text;
  if (!toText(bytes, &text, error)) return nullptr;
  return Reader(text).read(error);
}

std::vector<uint8_t> encode(id value, std::string* error) {
  return Writer().write(value, error);
}

}  // namespace plistcodec::xml
