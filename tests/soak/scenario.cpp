#include "tests/soak/scenario.h"

#include "sim/springboard/scenario.h"

namespace soak {

const char* rangeName(Range r) {
  switch (r) {
    case Range::Pre7:
      return "6.x";
    case Range::V7:
      return "7.x";
    case Range::V8:
      return "8.x";
  }
  return "?";
}

std::optional<Range> parseRange(const std::string& text) {
  if (text == "6" || text == "6.x" || text == "pre7") return Range::Pre7;
  if (text == "7" || text == "7.x") return Range::V7;
  if (text == "8" || text == "8.x") return Range::V8;
  return std::nullopt;
}

Range rangeOfVersion(const std::string& version) {
  // Read as the device reads it: the leading number.
  double v = std::strtod(version.c_str(), nullptr);
  if (v < 7.0) return Range::Pre7;
  return v < 8.0 ? Range::V7 : Range::V8;
}

std::string Scenario::text() const {
  std::string out;
  for (const std::string& line : setup) out += line + "\n";
  for (const std::string& line : events) out += line + "\n";
  return out;
}

std::string durationMark(long long seconds) {
  if (seconds < 1) seconds = 1;
  std::string out = "+";
  const long long d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60,
                  s = seconds % 60;
  if (d) out += std::to_string(d) + "d";
  if (h) out += std::to_string(h) + "h";
  if (m) out += std::to_string(m) + "m";
  if (s) out += std::to_string(s) + "s";
  return out;
}

std::optional<long long> markSeconds(const std::string& line) {
  if (line.size() < 2 || line[0] != '+') return std::nullopt;
  long long seconds = 0;
  if (!scn::parseDuration(std::string_view(line).substr(1), seconds)) return std::nullopt;
  return seconds;
}

uint64_t Random::next() {
  uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

uint64_t Random::below(uint64_t n) {
  if (n == 0) return 0;
  // Rejection keeps the result uniform.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t x;
  do {
    x = next();
  } while (x >= limit);
  return x % n;
}

long long Random::between(long long lo, long long hi) {
  if (hi <= lo) return lo;
  return lo + static_cast<long long>(below(static_cast<uint64_t>(hi - lo) + 1));
}

bool Random::chance(double p) {
  return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
}

}  // namespace soak
