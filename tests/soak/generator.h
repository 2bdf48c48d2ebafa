// The seeded scenario generator: long random scenarios of a phone's life (locks and unlocks,
// Wi-Fi joins, leaves and power changes, calls, tethering, downloads, charging, apps, settings
// and schedule changes) for one system version range.
#pragma once

#include <cstdint>
#include <optional>

#include "tests/soak/scenario.h"

namespace soak {

struct GenOptions {
  double weeks = 1;               // device time after boot
  std::optional<Range> range;     // empty: by seed, the three ranges in turn
  std::optional<bool> schedules;  // empty: by seed, a few scenarios have schedules
  // Radio changes from outside after boot; empty: by seed, a few scenarios have them.
  std::optional<bool> outsideRadio;
  // The master switch off from boot on and never switched on (yes), or never switched at all
  // (no); empty: by seed, a few scenarios switch it.
  std::optional<bool> masterOff;
  // Wi-Fi switched off and on again often while a guard reason holds, around the forced
  // raise's 20 seconds.
  bool powerUnderGuard = false;
};

// The same seed and options give the same scenario.
Scenario generate(uint64_t seed, const GenOptions& options);

}  // namespace soak
