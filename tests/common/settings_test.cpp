// The settings as the saver reads them: each key's type and default, and the value in force
// for what a domain may hold under it (the loader and the settings pages both go by it).
#include "common/settings.h"

#include <gtest/gtest.h>

namespace {

using kelvane::KeyType;

TEST(Settings, EachKeyHasOneEntry) {
  const struct {
    const char* key;
    KeyType type;
    int byDefault;
  } cases[] = {
      {kelvane::kEnabled, KeyType::Switch, 1},   {kelvane::kDelayTime, KeyType::Seconds, 5},
      {kelvane::kOnlyData, KeyType::Switch, 0},  {kelvane::kLockEnabled, KeyType::Switch, 0},
      {kelvane::kLockEDGE, KeyType::Switch, 0},  {kelvane::kCharging, KeyType::Switch, 0},
      {kelvane::kMinRate, KeyType::RateCode, 0}, {kelvane::kMaxRate, KeyType::RateCode, 0},
      {kelvane::kPrograms, KeyType::Records, 0}, {"Kelvane-com.example.maps", KeyType::Switch, 0},
      {"Kelvane-", KeyType::Switch, 0},
  };
  for (const auto& c : cases) {
    const kelvane::Setting* s = kelvane::settingOf(c.key);
    ASSERT_NE(s, nullptr) << c.key;
    EXPECT_EQ(s->type, c.type) << c.key;
    EXPECT_EQ(s->byDefault, c.byDefault) << c.key;
  }
  for (const char* other : {"", "enabled", "Kelvane", "kelvane-com.example.maps", "programs "}) {
    EXPECT_EQ(kelvane::settingOf(other), nullptr) << other;
  }
}

TEST(Settings, ValueInForce) {
  const struct {
    const char* key;
    Ref<> stored;  // nullptr: absent
    int inForce;
  } cases[] = {
      // A number or a text is read; anything else counts as absent.
      {kelvane::kEnabled, nullptr, 1},
      {kelvane::kEnabled, boolean(false), 0},
      {kelvane::kEnabled, num(0), 0},
      {kelvane::kEnabled, str("NO"), 0},
      {kelvane::kEnabled, NSArray::make(), 1},
      {kelvane::kOnlyData, str("YES"), 1},
      {kelvane::kOnlyData, str("1"), 1},
      {kelvane::kOnlyData, num(2), 1},
      {kelvane::kOnlyData, NSDictionary::make(), 0},
      {kelvane::kDelayTime, nullptr, 5},
      {kelvane::kDelayTime, str("30"), 30},
      {kelvane::kDelayTime, NSNumber::real(30.9), 30},
      {kelvane::kDelayTime, str("abc"), 0},  // a text is read, as 0
      {kelvane::kDelayTime, NSArray::make(), 5},
      {kelvane::kMaxRate, num(3), 3},
      {kelvane::kMaxRate, str("4G"), 4},
      {"Kelvane-com.example.maps", boolean(true), 1},
      {"Kelvane-com.example.maps", nullptr, 0},
      {kelvane::kPrograms, str("07:00"), 0},
  };
  for (const auto& c : cases) {
    const kelvane::Setting* s = kelvane::settingOf(c.key);
    ASSERT_NE(s, nullptr) << c.key;
    EXPECT_EQ(kelvane::valueInForce(*s, c.stored.get()), c.inForce) << c.key;
    auto domain = NSMutableDictionary::make();
    if (c.stored) domain->setObject(c.stored.get(), c.key);
    EXPECT_EQ(kelvane::valueInForce(domain.get(), c.key), c.inForce) << c.key;
  }
  EXPECT_EQ(kelvane::valueInForce(nullptr, kelvane::kEnabled), 1);
  EXPECT_EQ(kelvane::valueInForce(NSDictionary::make({{"other", num(7)}}).get(), "other"), 0);
}

}  // namespace
