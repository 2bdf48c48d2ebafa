#include "platform/foundation/utf8.h"

namespace utf8 {
namespace {

bool isSurrogate(uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDFFF;
}
bool isHigh(uint32_t cp) {
  return cp >= 0xD800 && cp <= 0xDBFF;
}
bool isLow(uint32_t cp) {
  return cp >= 0xDC00 && cp <= 0xDFFF;
}

// The code point at `*pos`, or UINT32_MAX for a malformed sequence (overlong, cut short, past
// U+10FFFF); surrogates are decoded like other code points.
uint32_t decodeAt(std::string_view s, size_t* pos) {
  const size_t i = *pos;
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *pos = i + 1;
    return c;
  }
  size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || c > 0xF4 || (len == 2 && c < 0xC2) || s.size() - i < len) return UINT32_MAX;
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return UINT32_MAX;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return UINT32_MAX;
  }
  *pos = i + len;
  return cp;
}

bool check(std::string_view s, bool surrogates) {
  size_t i = 0;
  bool afterHigh = false;  // the previous code point was an encoded high surrogate
  while (i < s.size()) {
    uint32_t cp = decodeAt(s, &i);
    if (cp == UINT32_MAX) return false;
    if (isSurrogate(cp)) {
      // A high surrogate followed by a low one is a pair, which has a four-byte form of its
      // own; as two three-byte forms it would not convert back to the same bytes.
      if (!surrogates || (afterHigh && isLow(cp))) return false;
    }
    afterHigh = isHigh(cp);
  }
  return true;
}

}  // namespace

bool valid(std::string_view s) {
  return check(s, false);
}

bool validWithSurrogates(std::string_view s) {
  return check(s, true);
}

void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

uint32_t next(std::string_view s, size_t* pos) {
  uint32_t cp = decodeAt(s, pos);
  if (cp == UINT32_MAX) {
    ++*pos;  // not reached for accepted text; never loops
    return 0xFFFD;
  }
  return cp;
}

std::string fromUtf16(const std::vector<uint16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t u = units[i];
    if (isHigh(u) && i + 1 < units.size() && isLow(units[i + 1])) {
      append(out, 0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00u));
      ++i;
    } else {
      append(out, u);
    }
  }
  return out;
}

std::vector<uint16_t> toUtf16(std::string_view s) {
  std::vector<uint16_t> units;
  units.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = next(s, &i);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
  }
  return units;
}

}  // namespace utf8
