// kelvaned's status: what it makes of the library's reason texts and setter calls, and the
// log lines of the settings in force and of held decisions.
#include <gtest/gtest.h>

#include "common/keys.h"
#include "common/reasons.h"
#include "kelvaned/status_service.h"

namespace {

namespace why = kelvane::why;
using kelvaned::Status;
using kelvaned::StatusModel;

ct::SetterCall rate(ct::Rate from, ct::Rate to) {
  return {.kind = ct::SetterCall::MaxRate,
          .oldRate = from,
          .newRate = to,
          .oldData = false,
          .newData = false};
}
ct::SetterCall data(bool from, bool to) {
  return {.kind = ct::SetterCall::Data,
          .oldRate = ct::Rate::Unknown,
          .newRate = ct::Rate::Unknown,
          .oldData = from,
          .newData = to};
}

TEST(StatusModel, ASwitchNamesTheOccasionOfTheSetterCallsAfterIt) {
  StatusModel m;
  m.onTrace(
      why::switchText(why::Operation::RateDown, {.occasion = why::Occasion::Lock, .after = 10}));
  m.onSetter(rate(ct::Rate::R4G, ct::Rate::R2G), 100);
  m.onTrace(
      why::switchText(why::Operation::DataOff, {.occasion = why::Occasion::Lock, .after = 10}));
  m.onSetter(data(true, false), 101);
  Status s = m.status();
  EXPECT_EQ(s.rate, "2G");
  EXPECT_FALSE(s.data);
  EXPECT_EQ(s.since, 101);
  EXPECT_EQ(s.occasion, "lock");

  // A setter call that changes nothing keeps the time and the occasion of the last change.
  m.onTrace(why::switchText(why::Operation::RateDown, {.occasion = why::Occasion::WiFiReached}));
  m.onSetter(rate(ct::Rate::R2G, ct::Rate::R2G), 200);
  s = m.status();
  EXPECT_EQ(s.since, 101);
  EXPECT_EQ(s.occasion, "lock");

  m.onTrace(why::switchText(why::Operation::RateUp, {.occasion = why::Occasion::Unlock}));
  m.onSetter(rate(ct::Rate::R2G, ct::Rate::R4G), 300);
  s = m.status();
  EXPECT_EQ(s.rate, "4G");
  EXPECT_EQ(s.since, 300);
  EXPECT_EQ(s.occasion, "unlock");
}

TEST(StatusModel, AHeldDecisionTellsItsReasonUntilTheNextSwitch) {
  StatusModel m;
  m.onTrace(why::heldText({.occasion = why::Occasion::Lock, .after = 5}, why::Reason::Call, "",
                          "kelvIt", 300));
  EXPECT_EQ(m.status().reason, "call");
  m.onTrace(
      why::switchText(why::Operation::RateDown, {.occasion = why::Occasion::Lock, .retry = true}));
  EXPECT_EQ(m.status().reason, "");
  // A lock on the charger changes nothing, and the status says why.
  m.onTrace(why::skippedText({.occasion = why::Occasion::Lock, .after = 5}, why::Reason::Charging));
  EXPECT_EQ(m.status().reason, "charging");
}

TEST(StatusModel, OwedComesFromTheStatusAnswerAndTheRateFromTheModemUntilTheSaverSetsIt) {
  StatusModel m;
  why::Snapshot snap;
  snap.owes = {{.what = "rate", .until = why::Occasion::Unlock},
               {.what = "data", .until = why::Occasion::Schedule}};
  m.onTrace(why::statusText(snap));
  EXPECT_EQ(m.status().owed, "rate:unlock,data:schedule");
  m.onTrace(why::statusText(why::Snapshot{}));
  EXPECT_EQ(m.status().owed, "");

  m.onModem(true, kelvaned::kMode2G | kelvaned::kMode3G, "3G: as the user set it");
  EXPECT_EQ(m.status().rate, "3G");
  EXPECT_EQ(m.status().modem, "3G: as the user set it");
  m.onSetter(rate(ct::Rate::R3G, ct::Rate::R2G), 10);
  m.onModem(true, kelvaned::kMode2G | kelvaned::kMode3G, "3G: no 2G network from 26201");
  EXPECT_EQ(m.status().rate, "2G");  // what the saver set stays the rate in force
  EXPECT_EQ(m.status().modem, "3G: no 2G network from 26201");

  // Texts that are not the library's change nothing.
  const Status before = m.status();
  m.onTrace("kelvane-why nonsense");
  m.onTrace("loader: read 3 keys");
  EXPECT_EQ(m.status(), before);
}

TEST(StatusModel, EveryChangedPropertyIsNamedOnce) {
  Status a, b;
  EXPECT_TRUE(kelvaned::changedProperties(a, b).empty());
  b.rate = "2G";
  b.since = 5;
  b.nextSwitch = "on";
  b.nextSwitchAt = 7;
  b.modem = "no modem";
  EXPECT_EQ(kelvaned::changedProperties(a, b),
            (std::vector<std::string>{"Rate", "Since", "NextSwitch", "NextSwitchAt", "Modem"}));
}

TEST(StatusLog, SettingsLineTellsWhatIsInForce) {
  auto domain = NSMutableDictionary::make();
  EXPECT_EQ(kelvaned::settingsLine(nullptr),
            "settings: Enabled=on delayTime=5 onlyData=off lockEnabled=off lockEDGE=off "
            "charging=off minRate=0 maxRate=0 programs=0");
  domain->setObject(str("YES").get(), kelvane::kLockEnabled);
  domain->setObject(NSNumber::integer(30).get(), kelvane::kDelayTime);
  domain->setObject(str("bad").get(), kelvane::kMinRate);  // unreadable: the default
  auto programs = NSMutableArray::make();
  programs->addObject(NSDictionary::make({}).get());
  domain->setObject(programs.get(), kelvane::kPrograms);
  EXPECT_EQ(kelvaned::settingsLine(domain.get()),
            "settings: Enabled=on delayTime=30 onlyData=off lockEnabled=on lockEDGE=off "
            "charging=off minRate=0 maxRate=0 programs=1");
}

TEST(StatusLog, HeldLineTellsTheDecisionItsReasonAndTheRetry) {
  EXPECT_EQ(kelvaned::heldLine(why::heldText({.occasion = why::Occasion::Lock, .after = 10},
                                             why::Reason::Call, "", "kelvIt", 300)),
            "held lock after 10 s: call; tried again in 300 s");
  EXPECT_EQ(
      kelvaned::heldLine(why::heldText({.occasion = why::Occasion::Unlock, .retry = true},
                                       why::Reason::App, "com.example.maps", "revertKelver", 60.4)),
      "held retry of unlock: app com.example.maps; tried again in 60 s");
  EXPECT_EQ(kelvaned::heldLine(why::skippedText({.occasion = why::Occasion::Lock, .after = 10},
                                                why::Reason::Charging)),
            "skipped lock after 10 s: charging");
  EXPECT_EQ(kelvaned::heldLine(why::skippedText({.occasion = why::Occasion::Lock, .retry = true},
                                                why::Reason::Charging)),
            "skipped retry of lock: charging");
  EXPECT_EQ(kelvaned::heldLine(why::switchText(why::Operation::DataOff, {})), std::nullopt);
}

}  // namespace
