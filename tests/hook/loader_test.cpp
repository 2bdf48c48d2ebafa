#include "common/keys.h"
#include "fixture.h"
#include "hook/flags.h"
#include "host.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"

#include <filesystem>

namespace {

class Loader : public HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    registerHost();  // a private device root
    std::filesystem::remove_all(sys::deviceRoot() + "/var/mobile/Library/Preferences");
  }
  void store(std::initializer_list<std::pair<const char*, Ref<>>> entries) {
    ASSERT_TRUE(prefs::writeDomain(kelvane::kDomain, dict(entries).get()));
  }
  void load() { klv::loadKelvaneSettings(nullptr, nullptr, nullptr, nullptr, nullptr); }
  static bool flag(const klv::Flag& f) { return klv::is(f); }
};

TEST_F(Loader, EmptyDomainGivesTheDefaultsAndLeavesTheSchedulesAlone) {
  auto kept = dict({{"programs", NSArray::make()}, {"marker", boolean(true)}});
  kelver()->setChangeWithDict(kept.get());
  // A custom rate is set beforehand to show that a missing minRate returns it to Unknown, although
  // the schedules are left alone.
  kelver()->setMinNetworkRate(3);
  load();
  klv::Flags& f = klv::flags();
  EXPECT_TRUE(flag(f.KLVEnabled));
  EXPECT_EQ(f.lockDelay.load(), 5);
  EXPECT_FALSE(flag(f.onlyData) || flag(f.lockEnabledKLV) || flag(f.keepEDGE) ||
               flag(f.ignoreCharging));
  EXPECT_TRUE(isEqual(kelver()->minNetworkRate(), kCTRegistrationDataRateUnknown));
  // Compares pointers, so even an equal copy of the dictionary would fail.
  EXPECT_EQ(kelver()->scheduleDict().get(), kept.get()) << "the engine is not called";
}

TEST_F(Loader, StoredValuesAreUsedAsStored) {
  store({{"Enabled", boolean(false)},
         {"delayTime", num(0)},
         {"lockEnabled", boolean(true)},
         {"lockEDGE", boolean(true)},
         {"charging", boolean(true)},
         {"onlyData", boolean(true)},
         {"minRate", num(3)},
         {"maxRate", num(7)}});
  // The stored maxRate of 7 is not a known code, so the 4G set here has to survive the load.
  kelver()->setMaxNetworkRate(4);
  load();
  klv::Flags& f = klv::flags();
  EXPECT_FALSE(flag(f.KLVEnabled));
  EXPECT_EQ(f.lockDelay.load(), 0) << "0 is stored, not absent";
  EXPECT_TRUE(flag(f.lockEnabledKLV) && flag(f.keepEDGE) && flag(f.ignoreCharging) &&
              flag(f.onlyData));
  EXPECT_TRUE(isEqual(kelver()->minNetworkRate(), kCTRegistrationDataRate3G));
  EXPECT_TRUE(isEqual(kelver()->maxNetworkRate(), kCTRegistrationDataRate4G)) << "code 7 ignored";
  EXPECT_TRUE(boolValue(kelver()->scheduleDict()->objectForKey("lockEDGE")));
}

TEST_F(Loader, UnrelatedKeysStillReachTheScheduleEngine) {
  // The loader has no flag for this key, yet the whole dictionary must be handed to the engine.
  store({{"somethingElse", str("x")}});
  load();
  EXPECT_EQ(stringValue(kelver()->scheduleDict()->objectForKey("somethingElse")), "x");
}

TEST_F(Loader, ReloadKeepsTheEventStateAndHoldsOneDictionary) {
  store({{"lockEnabled", boolean(true)}});
  load();
  klv::Flags& f = klv::flags();
  klv::set(f.deviceIsLocked, true);
  klv::set(f.dataLockOff, true);
  klv::set(f.connectionLockOff, true);
  // This reference keeps the first dictionary alive over the reload. A count of 1 afterwards
  // proves that the flags and the engine have both let go of it.
  Ref<NSMutableDictionary> first = f.settingsDict;
  store({{"lockEnabled", boolean(false)}});
  load();
  EXPECT_TRUE(flag(f.deviceIsLocked) && flag(f.dataLockOff) && flag(f.connectionLockOff));
  EXPECT_FALSE(flag(f.lockEnabledKLV));
  EXPECT_NE(f.settingsDict.get(), first.get());
  EXPECT_EQ(first->retainCount(), 1) << "only this test still holds the first dictionary";
  // The base fixture does not reset the flags, so these would carry over into later tests.
  klv::set(f.deviceIsLocked, false);
  klv::set(f.dataLockOff, false);
  klv::set(f.connectionLockOff, false);
}

// Texts are converted: "NO" reads as false, and " 12s" reads as 12 because the leading space and
// the trailing letter are skipped. Programs that are not a list arm no timer.
TEST_F(Loader, ValuesOfTheWrongTypeReadAsTheirConversions) {
  store({{"Enabled", str("NO")},
         {"delayTime", str(" 12s")},
         {"lockEnabled", NSArray::make()},
         {"minRate", str("2")},
         {"programs", str("not a list")}});
  load();
  klv::Flags& f = klv::flags();
  EXPECT_FALSE(flag(f.KLVEnabled));
  EXPECT_EQ(f.lockDelay.load(), 12);
  EXPECT_FALSE(flag(f.lockEnabledKLV));
  EXPECT_TRUE(isEqual(kelver()->minNetworkRate(), kCTRegistrationDataRate2G));
  EXPECT_TRUE(pendingOf("changeWithInfo:").empty());
}

// An array, a date or a dictionary has no conversion to a number, so these keys act as if absent:
// enabled, a delay of 5 and an Unknown minimum rate.
TEST_F(Loader, ValuesThatAreNeitherNumbersNorTextsTakeTheDefaults) {
  store({{"Enabled", NSArray::make()},
         {"delayTime", NSDate::at(0)},
         {"minRate", NSDictionary::make()}});
  kelver()->setMinNetworkRate(3);
  load();
  EXPECT_TRUE(flag(klv::flags().KLVEnabled));
  EXPECT_EQ(klv::flags().lockDelay.load(), 5);
  EXPECT_TRUE(isEqual(kelver()->minNetworkRate(), kCTRegistrationDataRateUnknown));
}

}  // namespace
