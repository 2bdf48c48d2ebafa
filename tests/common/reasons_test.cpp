// The reason texts: each word reads back to what it names, and what the library writes is
// read back field for field.
#include <gtest/gtest.h>

#include <optional>

#include "common/reasons.h"

namespace {

using kelvane::why::Decision;
using kelvane::why::Occasion;
using kelvane::why::Operation;
using kelvane::why::Reason;
using kelvane::why::Snapshot;
using kelvane::why::Text;

TEST(ReasonWords, EachWordNamesOneValue) {
  for (int i = 0; i <= static_cast<int>(Occasion::HostStops); ++i) {
    const auto o = static_cast<Occasion>(i);
    EXPECT_EQ(kelvane::why::occasionOf(kelvane::why::word(o)), o) << i;
  }
  for (int i = 0; i <= static_cast<int>(Reason::Charging); ++i) {
    const auto r = static_cast<Reason>(i);
    EXPECT_EQ(kelvane::why::reasonOf(kelvane::why::word(r)), r) << i;
  }
  for (int i = 0; i <= static_cast<int>(Operation::DataOn); ++i) {
    const auto op = static_cast<Operation>(i);
    EXPECT_EQ(kelvane::why::operationOf(kelvane::why::word(op)), op) << i;
  }
  for (const char* other : {"", "Lock", "wifi_lost", "lock ", "calls", "rate_down"}) {
    EXPECT_FALSE(kelvane::why::occasionOf(other)) << other;
    EXPECT_FALSE(kelvane::why::reasonOf(other)) << other;
    EXPECT_FALSE(kelvane::why::operationOf(other)) << other;
  }
}

TEST(ReasonTexts, WrittenAndReadBack) {
  const struct {
    Decision decision;
    std::optional<Operation> op;  // none: a held text
    Reason reason;
    const char* app;
    const char* text;
  } cases[] = {
      {{.occasion = Occasion::Lock, .after = 10},
       Operation::RateDown,
       Reason::None,
       "",
       "kelvane-why switch rate-down occasion=lock after=10"},
      {{.occasion = Occasion::Lock, .retry = true},
       Operation::DataOff,
       Reason::None,
       "",
       "kelvane-why switch data-off occasion=lock retry=1"},
      {{.occasion = Occasion::Schedule, .record = 2, .onTime = true},
       Operation::RateUp,
       Reason::None,
       "",
       "kelvane-why switch rate-up occasion=schedule record=2 time=on"},
      // The lock delay belongs to the lock only.
      {{.occasion = Occasion::Unlock, .after = 5},
       Operation::DataOn,
       Reason::None,
       "",
       "kelvane-why switch data-on occasion=unlock"},
      {{}, Operation::DataOn, Reason::None, "", "kelvane-why switch data-on occasion=none"},
      {{.occasion = Occasion::WiFiOff},
       std::nullopt,
       Reason::MyWi,
       "",
       "kelvane-why held occasion=wifi-off reason=mywi then=turnOnDateLate in=20"},
      {{.occasion = Occasion::Lock, .after = 5, .retry = true},
       std::nullopt,
       Reason::App,
       "my maps 100%",
       "kelvane-why held occasion=lock after=5 retry=1 reason=app app=my%20maps%20100%25 "
       "then=kelvIt in=300"},
  };
  for (const auto& c : cases) {
    const bool held = !c.op;
    const std::string text =
        held ? kelvane::why::heldText(c.decision, c.reason, c.app,
                                      c.reason == Reason::MyWi ? "turnOnDateLate" : "kelvIt",
                                      c.reason == Reason::MyWi ? 20 : 300)
             : kelvane::why::switchText(*c.op, c.decision);
    EXPECT_EQ(text, c.text);
    const std::optional<Text> t = kelvane::why::parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->kind, held ? Text::Held : Text::Switch) << text;
    EXPECT_EQ(t->occasion, c.decision.occasion) << text;
    EXPECT_EQ(t->retry, c.decision.retry) << text;
    EXPECT_EQ(t->after, c.decision.occasion == Occasion::Lock ? c.decision.after : -1) << text;
    EXPECT_EQ(t->record, c.decision.record) << text;
    EXPECT_EQ(t->onTime, c.decision.onTime) << text;
    EXPECT_EQ(t->reason, c.reason) << text;
    EXPECT_EQ(t->app, c.app) << text;
    EXPECT_EQ(t->op, held ? "" : kelvane::why::word(*c.op)) << text;
    if (!held) {
      EXPECT_EQ(kelvane::why::operationOf(t->op), c.op) << text;
    }
  }
}

// A skipped decision names its occasion and reason, and nothing of a retry it does not arm.
TEST(ReasonTexts, SkippedWrittenAndReadBack) {
  const struct {
    Decision decision;
    const char* text;
  } cases[] = {
      {{.occasion = Occasion::Lock, .after = 10},
       "kelvane-why skipped occasion=lock after=10 reason=charging"},
      {{.occasion = Occasion::Lock, .after = 5, .retry = true},
       "kelvane-why skipped occasion=lock after=5 retry=1 reason=charging"},
  };
  for (const auto& c : cases) {
    const std::string text = kelvane::why::skippedText(c.decision, Reason::Charging);
    EXPECT_EQ(text, c.text);
    const std::optional<Text> t = kelvane::why::parse(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(t->kind, Text::Skipped) << text;
    EXPECT_EQ(t->occasion, Occasion::Lock) << text;
    EXPECT_EQ(t->after, c.decision.after) << text;
    EXPECT_EQ(t->retry, c.decision.retry) << text;
    EXPECT_EQ(t->reason, Reason::Charging) << text;
    EXPECT_EQ(t->then, "") << text;
    EXPECT_FALSE(kelvane::why::snapshotOf(*t)) << text;
  }
}

TEST(ReasonTexts, StatusAndOddInput) {
  Snapshot s;
  EXPECT_EQ(kelvane::why::statusText(s),
            "kelvane-why status enabled=0 lock=0 locked=0 wifi=0 owes=none");
  s = {.enabled = true,
       .lock = true,
       .wifi = true,
       .owes = {{"rate", Occasion::Unlock}, {"data", Occasion::WiFiLost}},
       .plan = 0,
       .held = {{"kelvIt", 1767225600.5, Reason::Call, ""},
                {"revertKelver", 1767225900, Reason::App, "a b"}}};
  const std::string text = kelvane::why::statusText(s);
  EXPECT_EQ(text,
            "kelvane-why status enabled=1 lock=1 locked=0 wifi=1 owes=rate:unlock,data:wifi-lost "
            "plan=0 held=kelvIt@1767225600.5:call,revertKelver@1767225900:app/a%20b");
  auto t = kelvane::why::parse(text);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->kind, Text::Status);
  EXPECT_EQ(kelvane::why::field(*t, "owes"), "rate:unlock,data:wifi-lost");
  EXPECT_EQ(kelvane::why::field(*t, "held"),
            "kelvIt@1767225600.5:call,revertKelver@1767225900:app/a b");
  EXPECT_EQ(kelvane::why::field(*t, "missing"), "");
  // Read back, the snapshot is the one written.
  const std::optional<Snapshot> back = kelvane::why::snapshotOf(*t);
  ASSERT_TRUE(back);
  EXPECT_EQ(kelvane::why::statusText(*back), text);
  ASSERT_EQ(back->held.size(), 2u);
  EXPECT_EQ(back->held[1].app, "a b");
  EXPECT_EQ(back->held[1].reason, Reason::App);
  EXPECT_EQ(back->held[0].due, 1767225600.5);
  EXPECT_FALSE(kelvane::why::snapshotOf(*kelvane::why::parse("kelvane-why held reason=call")));
  // Items not of their form are skipped.
  auto odd = kelvane::why::snapshotOf(*kelvane::why::parse(
      "kelvane-why status owes=none,rate:later,data held=kelvIt,x@1:call,y@2"));
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->owes.size(), 1u);
  EXPECT_EQ(odd->owes[0].what, "rate");
  EXPECT_EQ(odd->owes[0].until, Occasion::None);
  ASSERT_EQ(odd->held.size(), 1u);
  EXPECT_EQ(odd->held[0].then, "x");
  EXPECT_EQ(odd->plan, -1);

  // A word the reader does not know reads as none and stays as written; numbers that are not
  // whole read as absent.
  t = kelvane::why::parse("kelvane-why held occasion=later reason=moon after=x record=1.5");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->occasion, Occasion::None);
  EXPECT_EQ(t->reason, Reason::None);
  EXPECT_EQ(kelvane::why::field(*t, "occasion"), "later");
  EXPECT_EQ(t->after, -1);
  EXPECT_EQ(t->record, -1);
  for (const char* other : {"", "kelvane-why", "kelvane-why  ", "kelvane-why switch",
                            "kelvane-whyswitch x", "Kelvane: lock"}) {
    EXPECT_FALSE(kelvane::why::parse(other)) << other;
  }
}

}  // namespace
