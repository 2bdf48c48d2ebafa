// The names both deliverables share: the preferences domain, the change notification, the
// keys stored in the domain, the day tokens and the data-rate codes.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

inline constexpr const char* kDomain = "com.zorvix.kelvane";
inline constexpr const char* kNotification = "com.zorvix.kelvane.updated";

// Top-level keys.
inline constexpr const char* kEnabled = "Enabled";          // boolean, default true
inline constexpr const char* kDelayTime = "delayTime";      // integer seconds, default 5
inline constexpr const char* kOnlyData = "onlyData";        // boolean, default false
inline constexpr const char* kLockEnabled = "lockEnabled";  // boolean, default false
inline constexpr const char* kLockEDGE = "lockEDGE";        // boolean, default false
inline constexpr const char* kCharging = "charging";        // boolean, default false
inline constexpr const char* kMinRate = "minRate";          // rate code, default 0
inline constexpr const char* kMaxRate = "maxRate";          // rate code, default 0
inline constexpr const char* kPrograms = "programs";        // array of schedule records
// Per-application key: this prefix immediately followed by the bundle identifier.
inline constexpr const char* kAppKeyPrefix = "Kelvane-";

inline constexpr int kDefaultDelayTime = 5;

// Keys of a schedule record.
inline constexpr const char* kOnTime = "onTime";    // "HH:MM"
inline constexpr const char* kOffTime = "offTime";  // "HH:MM"
inline constexpr const char* kDays = "days";        // array of day tokens

// Day tokens in week order: index + 1 is the Gregorian weekday (Sunday = 1), the index is
// the row in the day selector.
inline constexpr std::array<const char*, 7> kDayTokens = {"Su", "M", "Tu", "W", "Th", "F", "Sa"};

// The weekday number (1..7) of a day token; nullopt for anything else (case-sensitive).
inline std::optional<int> weekdayOfToken(std::string_view token) {
  for (size_t i = 0; i < kDayTokens.size(); ++i) {
    if (token == kDayTokens[i]) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// Data-rate codes of minRate and maxRate.
enum RateCode : int { kRateAutomatic = 0, kRate2G = 2, kRate3G = 3, kRate4G = 4 };

inline std::string appKey(std::string_view bundleIdentifier) {
  return std::string(kAppKeyPrefix) + std::string(bundleIdentifier);
}

}  // namespace kelvane
