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

// Top-level keys; their types and defaults, and how a stored value is read, are
// common/settings.h.
inline constexpr const char* kEnabled = "Enabled";
inline constexpr const char* kDelayTime = "delayTime";
inline constexpr const char* kOnlyData = "onlyData";
inline constexpr const char* kLockEnabled = "lockEnabled";
inline constexpr const char* kLockEDGE = "lockEDGE";
inline constexpr const char* kCharging = "charging";
inline constexpr const char* kMinRate = "minRate";
inline constexpr const char* kMaxRate = "maxRate";
inline constexpr const char* kPrograms = "programs";  // array of schedule records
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

constexpr bool isRateCode(long long n) {
  return n == kRateAutomatic || n == kRate2G || n == kRate3G || n == kRate4G;
}

inline std::string appKey(std::string_view bundleIdentifier) {
  return std::string(kAppKeyPrefix) + std::string(bundleIdentifier);
}

}  // namespace kelvane
