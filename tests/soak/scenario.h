// A soak scenario: the statements of one scenario file, split where the device boots, and the
// small helpers the generator, the runner and the shrinker share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace soak {

// The system version ranges whose hook bodies differ: below 7.0, 7.x, and 8.0 on (the change
// guard splits at 8.0).
enum class Range { Pre7, V7, V8 };
const char* rangeName(Range r);
std::optional<Range> parseRange(const std::string& text);
Range rangeOfVersion(const std::string& version);

struct Scenario {
  uint64_t seed = 0;
  Range range = Range::V8;
  // Setup and starting-state statements, ending with "boot".
  std::vector<std::string> setup;
  // What happens after boot, one statement a line; time marks stand alone ("+5m").
  std::vector<std::string> events;

  std::string text() const;
};

// "+2d7h30m5s" style time marks of whole seconds (at least one second).
std::string durationMark(long long seconds);
// The seconds of a time mark written alone ("+4m59s"); nullopt for any other line.
std::optional<long long> markSeconds(const std::string& line);

// A small, portable pseudo-random source (splitmix64), so that a seed means the same
// scenario on every machine and library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0x6A09E667F3BCC909ull) {}
  uint64_t next();
  // Uniform in [0, n); 0 when n is 0.
  uint64_t below(uint64_t n);
  // Uniform in [lo, hi].
  long long between(long long lo, long long hi);
  bool chance(double p);
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(below(v.size()))];
  }

 private:
  uint64_t state_;
};

}  // namespace soak
