// The registration window of a lowering and what is learnt per operator, on explicit times.
#include "kelvaned/registration.h"

#include <gtest/gtest.h>

#include "kelvaned/mapping.h"
#include "kelvaned/statefile.h"

namespace kelvaned {
namespace {

using ct::Rate;

constexpr uint32_t kGsm = 0x2, kUmts = 0x20, kLte = 0x4000;
const Registration kHome{.registered = true, .technologies = kLte, .operatorCode = "26201"};

TEST(Registration, ARegisteredModemCountsOnlyOnATechnologyItsModesAllow) {
  struct Case {
    const char* name;
    Registration r;
    uint32_t allowed;
    bool expected;
  } cases[] = {
      {"2G on GSM", {.registered = true, .technologies = kGsm, .operatorCode = ""}, kMode2G, true},
      {"2G still on LTE: not yet moved",
       {.registered = true, .technologies = kLte, .operatorCode = ""},
       kMode2G,
       false},
      {"2G|3G on UMTS",
       {.registered = true, .technologies = kUmts, .operatorCode = ""},
       kMode2G | kMode3G,
       true},
      {"technology unknown",
       {.registered = true, .technologies = 0, .operatorCode = ""},
       kMode2G,
       true},
      {"searching", {.registered = false, .technologies = 0, .operatorCode = ""}, kMode2G, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(registeredWithin(c.r, c.allowed), c.expected) << c.name;
  }
  for (uint32_t s : {1u, 5u, 9u, 10u}) EXPECT_TRUE(isRegistered(s)) << s;
  for (uint32_t s : {0u, 2u, 3u, 4u, 6u, 7u, 8u, 11u}) EXPECT_FALSE(isRegistered(s)) << s;
}

TEST(Registration, TheWindowJudgesOnceAndOnlyWhenRegisteredBefore) {
  const Registration searching{.registered = false, .technologies = 0, .operatorCode = ""};
  RegistrationWindow w;
  w.open(Rate::R2G, Rate::R2G, kMode2G, searching, 100, 30);
  EXPECT_FALSE(w.isOpen()) << "not registered before the lowering: nothing is watched";
  EXPECT_EQ(w.check(searching, 200), RegistrationWindow::Verdict::Waiting);

  w.open(Rate::R2G, Rate::R2G, kMode2G, kHome, 100, 30);
  ASSERT_EQ(w.deadline(), 130);
  EXPECT_EQ(w.operatorCode(), "26201") << "the operator of before: none while searching";
  EXPECT_EQ(w.check(kHome, 110), RegistrationWindow::Verdict::Waiting) << "still on LTE";
  EXPECT_EQ(w.check(searching, 129.9), RegistrationWindow::Verdict::Waiting);
  EXPECT_EQ(w.check(searching, 130), RegistrationWindow::Verdict::NoNetwork);
  EXPECT_FALSE(w.isOpen());
  EXPECT_EQ(w.check(searching, 131), RegistrationWindow::Verdict::Waiting);

  w.open(Rate::R2G, Rate::R3G, kMode2G | kMode3G, kHome, 200, 30);
  EXPECT_EQ(w.check({.registered = true, .technologies = kUmts, .operatorCode = "26201"}, 201),
            RegistrationWindow::Verdict::Registered);
  EXPECT_EQ(w.asked(), Rate::R2G);
  EXPECT_EQ(w.rate(), Rate::R3G);
  EXPECT_EQ(w.deadline(), std::nullopt);

  // Registered on no named technology: perhaps still the registration from before the change,
  // so it counts only if it holds when the window ends.
  const Registration unnamed{.registered = true, .technologies = 0, .operatorCode = "26201"};
  w.open(Rate::R2G, Rate::R2G, kMode2G, kHome, 300, 30);
  EXPECT_EQ(w.check(unnamed, 301), RegistrationWindow::Verdict::Waiting);
  EXPECT_EQ(w.check(unnamed, 330), RegistrationWindow::Verdict::Registered);
  w.open(Rate::R2G, Rate::R2G, kMode2G, kHome, 400, 30);
  EXPECT_EQ(w.check(unnamed, 401), RegistrationWindow::Verdict::Waiting);
  EXPECT_EQ(w.check(searching, 430), RegistrationWindow::Verdict::NoNetwork);
  // Seen without a registration first, the next one is new and counts at once.
  w.open(Rate::R2G, Rate::R2G, kMode2G, kHome, 500, 30);
  EXPECT_EQ(w.check(unnamed, 501), RegistrationWindow::Verdict::Waiting);
  EXPECT_EQ(w.check(searching, 502), RegistrationWindow::Verdict::Waiting);
  EXPECT_EQ(w.check(unnamed, 503), RegistrationWindow::Verdict::Registered);
  // A window after one that found no network: its first registration is new.
  w.open(Rate::R2G, Rate::R3G, kMode2G | kMode3G, kHome, 600, 30);
  w.followsNoNetwork();
  EXPECT_EQ(w.check(unnamed, 601), RegistrationWindow::Verdict::Registered);
}

TEST(Registration, RecordsSendTheNextLoweringStraightThereForAWeek) {
  OperatorRecords records;
  const int64_t t = 1'800'000'000;
  EXPECT_TRUE(learn(records, "26201", Rate::R2G, Rate::R3G, t));
  EXPECT_FALSE(learn(records, "26201", Rate::R2G, Rate::R3G, t)) << "nothing new to write";
  EXPECT_FALSE(learn(records, "", Rate::R2G, Rate::R3G, t)) << "no operator, nothing learnt";
  struct Case {
    const char* name;
    Rate asked;
    std::string op;
    int64_t now;
    Rate expected;
  } cases[] = {
      {"straight to 3G", Rate::R2G, "26201", t + 60, Rate::R3G},
      {"a day before the week is out", Rate::R2G, "26201", t + kRecordLifetime - 86400, Rate::R3G},
      {"tried again after a week", Rate::R2G, "26201", t + kRecordLifetime, Rate::R2G},
      {"a clock set back does not keep it for ever", Rate::R2G, "26201", t - 10, Rate::R2G},
      {"another operator", Rate::R2G, "26202", t + 60, Rate::R2G},
      {"asked above the record", Rate::R4G, "26201", t + 60, Rate::R4G},
  };
  for (const Case& c : cases)
    EXPECT_EQ(rateFor(c.asked, c.op, records, c.now), c.expected) << c.name;

  EXPECT_TRUE(learn(records, "26201", Rate::R2G, Rate::R2G, t + kRecordLifetime))
      << "2G registers again: the record goes";
  EXPECT_TRUE(records.empty());
  for (int i = 0; i < static_cast<int>(kMostRecords) + 3; ++i) {
    learn(records, std::to_string(20000 + i), Rate::R2G, Rate::R4G, t + i);
  }
  EXPECT_EQ(records.size(), kMostRecords);
  EXPECT_FALSE(records.count("20000")) << "the oldest goes first";
}

TEST(Registration, StepsGoToTheNextRateUp) {
  const std::vector<Rate> all{Rate::R2G, Rate::R3G, Rate::R4G};
  EXPECT_EQ(stepAbove(Rate::R2G, all), Rate::R3G);
  EXPECT_EQ(stepAbove(Rate::R3G, all), Rate::R4G);
  EXPECT_EQ(stepAbove(Rate::R2G, {Rate::R2G, Rate::R4G}), Rate::R4G) << "no 3G pair";
  EXPECT_EQ(stepAbove(Rate::R4G, all), std::nullopt);
}

TEST(Registration, OperatorRecordsRoundTripInTheStateFileAndBadOnesAreLeftOut) {
  SavedState s{"modem-1", {kMode2G | kMode3G | kMode4G, kMode4G}, true, false, "", {}};
  s.operators["26201"] = {Rate::R3G, 1'800'000'000};
  s.operators["310260"] = {Rate::R4G, 1'800'000'100};
  const std::string text = formatState(s);
  EXPECT_NE(text.find("operator 26201 3G 1800000000\n"), std::string::npos) << text;
  EXPECT_EQ(parseState(text, nullptr), s);
  for (const char* bad :
       {"operator 26201 3G", "operator 26201 2G 5", "operator 262O1 3G 5", "operator 26201 3G -5",
        "operator 26201 3G 5 x", "operator 1234567 3G 5"}) {
    const auto parsed =
        parseState(formatState(SavedState{"m", {}, false, false, "", {}}) + bad + "\n", nullptr);
    ASSERT_TRUE(parsed) << bad << ": a bad record never loses the rest of the state";
    EXPECT_TRUE(parsed->operators.empty()) << bad;
  }
}

}  // namespace
}  // namespace kelvaned
