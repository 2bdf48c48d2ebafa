// The sweep's own reasoning: where a combination's settings go in a file, and which
// combinations no other beats.
#include <gtest/gtest.h>

#include "sim/springboard/sweep.h"

namespace {

TEST(Sweep, SettingsGoAfterTheFilesOwnSetupPrefs) {
  const std::vector<std::pair<std::string, std::string>> set = {{"delayTime", "60"},
                                                                {"lockEnabled", "true"}};
  const std::string p = "prefs delayTime=60 lockEnabled=true\n";
  const struct {
    const char* name;
    std::string file, want;
  } cases[] = {
      {"after the last setup prefs",
       "zone UTC\nprefs delayTime=5\nprefs charging=true\nboot\nlock\n",
       "zone UTC\nprefs delayTime=5\nprefs charging=true\n" + p + "boot\nlock\n"},
      {"before the boot when there are none", "zone UTC\n# boot below\nboot\n+5s lock\n",
       "zone UTC\n# boot below\n" + p + "boot\n+5s lock\n"},
      {"before the first time mark without a boot", "wifi join\n@08:00 lock\nprefs delayTime=1\n",
       "wifi join\n" + p + "@08:00 lock\nprefs delayTime=1\n"},
      {"a boot with a comment and spaces", "prefs delayTime=5\n  boot   # now\n",
       "prefs delayTime=5\n" + p + "  boot   # now\n"},
      {"at the top of a file of setup only", "zone UTC", p + "zone UTC"},
      {"a last prefs line with no newline", "prefs delayTime=5", "prefs delayTime=5\n" + p},
  };
  for (const auto& c : cases) EXPECT_EQ(sim::withSettings(c.file, set), c.want) << c.name;
}

TEST(Sweep, KeysAndTheirValues) {
  sim::SweepKey k;
  std::string why;
  ASSERT_TRUE(sim::parseSweepKey("delayTime=5,60,600", k, &why)) << why;
  EXPECT_EQ(k.key, "delayTime");
  EXPECT_EQ(k.values, (std::vector<std::string>{"5", "60", "600"}));
  for (const char* bad : {"delayTime", "=5", "delayTime=", "delayTime=5,,6", "delayTime=5,"}) {
    EXPECT_FALSE(sim::parseSweepKey(bad, k, &why)) << bad;
    EXPECT_FALSE(why.empty()) << bad;
  }
}

TEST(Sweep, UnbeatenIsNoOtherBetterOnBothSavingAndInUseTime) {
  auto row = [](double saving, double inUse, int failed = 0) {
    sim::SweepRow r;
    r.runs = 1;
    r.failed = failed;
    r.withoutMwh = saving;
    r.disruption.inUseLoweredSeconds = inUse;
    return r;
  };
  std::vector<sim::SweepRow> rows = {
      row(10, 0),     // unbeaten: nothing saves more without lowering in use
      row(8, 0),      // beaten by the first
      row(20, 600),   // unbeaten: saves more, at a price
      row(20, 900),   // beaten: the same saving for more time lowered
      row(10, 0),     // a tie with the first: neither beats the other
      row(50, 0, 1),  // a failed run beats nothing and is never unbeaten
  };
  sim::markUnbeaten(rows);
  std::vector<bool> unbeaten;
  for (const sim::SweepRow& r : rows) unbeaten.push_back(r.unbeaten);
  EXPECT_EQ(unbeaten, (std::vector<bool>{true, false, true, false, true, false}));
}

}  // namespace
