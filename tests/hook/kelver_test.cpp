/*
 * Tests the direct radio switches of the shared Kelver instance: lowering, raising, data on and
 * off, and the custom rate codes. A test sets the simulated radio and a code, calls one switch,
 * and compares the setter calls the fixture recorded. Code 0 means automatic choice from the
 * supported rates, while an accepted code is used even if the radio does not support it.
 */
#include "fixture.h"

namespace {

using R = ct::Rate;
using Sets = std::vector<std::string>;

class Switcher : public HookFixture {};

// Automatic lowering prefers 2G and falls back to 3G, so from 4G with 3G and 4G supported it sets
// 3G. With 4G alone it sets nothing and answers NO.
TEST_F(Switcher, LoweringByCurrentRateMinimumAndSupport) {
  struct Case {
    const char* name;
    R current;
    std::vector<R> supported;
    int minCode;
    BOOL answer;
    Sets sets;
  } cases[] = {
      {"already 2G", R::R2G, {R::R2G, R::R3G, R::R4G}, 0, NO, {}},
      {"unknown", R::Unknown, {R::R2G, R::R3G, R::R4G}, 0, NO, {}},
      {"auto from 4G", R::R4G, {R::R2G, R::R3G, R::R4G}, 0, YES, {"max 4G->2G"}},
      {"auto from 3G", R::R3G, {R::R2G, R::R3G}, 0, YES, {"max 3G->2G"}},
      {"auto without 2G keeps 3G", R::R4G, {R::R3G, R::R4G}, 0, YES, {"max 4G->3G"}},
      {"auto with neither", R::R4G, {R::R4G}, 0, NO, {}},
      {"custom 3G from 4G", R::R4G, {R::R2G, R::R3G, R::R4G}, 3, YES, {"max 4G->3G"}},
      {"custom 3G from 3G sets again", R::R3G, {R::R2G, R::R3G, R::R4G}, 3, YES, {"max 3G->3G"}},
      {"custom unsupported", R::R4G, {R::R4G}, 2, YES, {"max 4G->2G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRadio(c.current, c.supported, true);
    kelver()->setMinNetworkRate(c.minCode);
    takeLog();
    EXPECT_EQ(kelver()->switchOff3G(), c.answer);
    EXPECT_EQ(takeSets(), c.sets);
    // The log line is expected once when a custom code was used and the rate was set, and not at
    // all in automatic mode.
    EXPECT_EQ(countLog("Kelvane - Using Custom Min"), c.minCode != 0 && c.answer ? 1 : 0);
    kelver()->setMinNetworkRate(0);
  }
}

// Raising has no answer to check, so the recorded calls decide. It sets the rate even when 4G is
// already current, unlike automatic lowering from 2G.
TEST_F(Switcher, RaisingByMaximumAndSupport) {
  struct Case {
    const char* name;
    R current;
    std::vector<R> supported;
    int maxCode;
    Sets sets;
  } cases[] = {
      {"auto picks 4G", R::R2G, {R::R2G, R::R3G, R::R4G}, 0, {"max 2G->4G"}},
      {"auto without 4G", R::R2G, {R::R2G, R::R3G}, 0, {"max 2G->3G"}},
      {"auto with neither sets nothing", R::R2G, {R::R2G}, 0, {}},
      {"no check of the current rate", R::R4G, {R::R2G, R::R3G, R::R4G}, 0, {"max 4G->4G"}},
      {"custom unsupported", R::R2G, {R::R2G}, 3, {"max 2G->3G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRadio(c.current, c.supported, true);
    kelver()->setMaxNetworkRate(c.maxCode);
    takeLog();
    kelver()->switchOn3G();
    EXPECT_EQ(takeSets(), c.sets);
    EXPECT_EQ(countLog("Kelvane - Using Custom Max"), c.maxCode != 0 ? 1 : 0);
    kelver()->setMaxNetworkRate(0);
  }
}

TEST_F(Switcher, IgnoredCodesKeepThePreviousRate) {
  for (int ignored : {1, 5, 7, -1, -2147483647}) {
    // A known rate is set first, so an ignored code shows up as the old rate surviving and not as
    // a reset to automatic.
    kelver()->setMinNetworkRate(3);
    kelver()->setMinNetworkRate(ignored);
    EXPECT_TRUE(isEqual(kelver()->minNetworkRate(), kCTRegistrationDataRate3G)) << ignored;
    kelver()->setMaxNetworkRate(2);
    kelver()->setMaxNetworkRate(ignored);
    EXPECT_TRUE(isEqual(kelver()->maxNetworkRate(), kCTRegistrationDataRate2G)) << ignored;
  }
}

TEST_F(Switcher, DataOffOnlyWhenOnAndDataOnAlwaysCalls) {
  setRadio(R::R4G, {R::R2G, R::R4G}, false);
  // With data already off the switch answers NO and makes no setter call. Switching on has no such
  // check, which gives "on->on" below.
  EXPECT_EQ(kelver()->switchOffData(), NO);
  EXPECT_EQ(takeSets(), Sets{});
  setRadio(R::R4G, {R::R2G, R::R4G}, true);
  kelver()->switchOnData();
  EXPECT_EQ(takeSets(), Sets{"data on->on"});
  EXPECT_EQ(kelver()->switchOffData(), YES);
  EXPECT_EQ(takeSets(), Sets{"data on->off"});
  EXPECT_FALSE(ct::radio().dataEnabled);
}

TEST_F(Switcher, SelectorsSentByNameReachTheSharedInstance) {
  id shared = objc::sendClass<id>("Kelver", "sharedInstance");
  EXPECT_EQ(shared, kelver());
  EXPECT_EQ(objc::send<BOOL>(shared, "is3GEnabled"), YES);
  // The radio starts at 4G with 2G supported, so the lowering succeeds and is3GEnabled then turns
  // to NO.
  EXPECT_EQ(objc::send<BOOL>(shared, "_KLVswitchOff3G"), YES);
  EXPECT_EQ(objc::send<BOOL>(shared, "is3GEnabled"), NO);
}

}  // namespace
