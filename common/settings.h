// What the saver reads of each key of the domain: its type, its default, and the value in
// force for whatever the domain stores there. The hook library's loader reads the settings
// with it, the settings pages show what it gives, and the simulator warns about values it
// would not take.
#pragma once

#include <string_view>

#include "common/keys.h"
#include "platform/foundation/values.h"

namespace kelvane {

enum class KeyType {
  Switch,    // a boolean
  Seconds,   // a whole number of seconds
  RateCode,  // a RateCode
  Records,   // an array of schedule records, read by the schedule engine
};

struct Setting {
  const char* key;
  KeyType type;
  int byDefault;  // in force while the key is absent or holds a value that cannot be read
};

inline constexpr Setting kSettings[] = {
    {kEnabled, KeyType::Switch, 1},
    {kDelayTime, KeyType::Seconds, kDefaultDelayTime},
    {kOnlyData, KeyType::Switch, 0},
    {kLockEnabled, KeyType::Switch, 0},
    {kLockEDGE, KeyType::Switch, 0},
    {kCharging, KeyType::Switch, 0},
    {kMinRate, KeyType::RateCode, kRateAutomatic},
    {kMaxRate, KeyType::RateCode, kRateAutomatic},
    {kPrograms, KeyType::Records, 0},
};

// Every key that begins with kAppKeyPrefix: a switch, off by default.
inline constexpr Setting kAppSetting = {kAppKeyPrefix, KeyType::Switch, 0};

// The entry of `key`: its row of kSettings, kAppSetting for a per-application key, or nullptr
// for a key the saver does not read.
const Setting* settingOf(std::string_view key);

// Whether the saver reads a stored value at all: a number or a text. Anything else, and
// nullptr, counts as absent.
bool readable(id stored);

// The value in force for `setting` when the domain stores `stored` under it: for a switch 1
// or 0 as boolValue reads the value (a number other than 0; a text such as "YES", "true" or
// "1"), for seconds and rate codes the whole number intValue reads (30 for 30, 30.9 or "30");
// the default when the value is not readable. Records are the schedule engine's to read: their
// value here is always the default.
int valueInForce(const Setting& setting, id stored);

// The value in force of a key of kSettings (or a per-application key) in `domain`, which
// may be nullptr; 0 for a key the saver does not read.
int valueInForce(const NSDictionary* domain, std::string_view key);

}  // namespace kelvane
