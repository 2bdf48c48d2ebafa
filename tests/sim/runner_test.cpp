// The scenario runner on one booted device (system 7.1, Paris, with the spy tweak of
// probe.cpp): the starting state set before boot, the timeline's lines, what each expectation
// compares, and how errors stop a text.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/keys.h"
#include "platform/corefoundation/notify.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"
#include "sim/springboard/simulator.h"

namespace {

// Borrowed from main, where the simulator lives on the stack until the tests have run. All tests
// share this one device, so its clock, radio and Wi-Fi state carry over and the tests depend on
// running in the order written.
sim::Simulator* gSim = nullptr;

// The lines above boot set the state directly. The start lies on the day before the clocks go
// forward in Paris, which LocalTimeAcrossTheSpringTransition relies on.
constexpr const char* kBoot =
    "system 7.1\n"
    "zone Europe/Paris\n"
    "start 2026-03-28T12:00\n"
    "radio max=3G supported=2G,3G data=off\n"
    "wifi join internet=no\n"
    "lock\n"
    "app com.example.maps state=3\n"
    "prefs lockEnabled=true\n"
    "boot\n";

// False means that the text had an error. A failed expectation is not one: texts with FAILED lines
// still return true and are counted by failed().
bool run(const std::string& text) {
  return gSim->run(text);
}

// Returns the lines added since a size noted earlier. The minimum keeps the start within the list,
// so a too large index gives an empty result.
std::vector<std::string> timelineFrom(size_t from) {
  std::vector<std::string> all = gSim->timeline();
  return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                  all.end());
}

bool logged(const std::string& prefix) {
  std::vector<std::string> log = gSim->log();
  // rfind with position 0 can match only at the start of the line, which makes this a test for a
  // prefix.
  return std::any_of(log.begin(), log.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Has to run first: it looks through the whole log and timeline since the boot, and the later
// tests add events and notifications of their own.
TEST(Runner, StatementsBeforeBootSetTheStartingState) {
  ct::RadioState r = gSim->radio();
  EXPECT_EQ(r.maxRate, ct::Rate::R3G);
  EXPECT_EQ(r.supported, (std::vector<ct::Rate>{ct::Rate::R2G, ct::Rate::R3G}));
  EXPECT_FALSE(r.dataEnabled);
  EXPECT_TRUE(gSim->device().associated());
  EXPECT_TRUE(gSim->device().locked());
  EXPECT_EQ(gSim->device().appState("com.example.maps"), 3);
  EXPECT_TRUE(
      isEqual(prefs::readDomain(kelvane::kDomain)->objectForKey("lockEnabled"), boolean(true)));
  // SpringBoard saw none of it: no lock message, no settings notification, no event line.
  EXPECT_FALSE(logged("probe: _setLockState:"));
  EXPECT_FALSE(logged("probe: notified"));
  for (const std::string& line : gSim->timeline()) {
    EXPECT_EQ(line.find(" event "), std::string::npos) << line;
  }
  EXPECT_EQ(cal::Calendar("Europe/Paris").format(clk::now()), "2026-03-28 12:00:00");
}

TEST(Runner, TimelineLines) {
  size_t from = gSim->timeline().size();
  // The counters run on for the life of the simulator, so the test compares differences and not
  // totals.
  int passed = gSim->passed(), failed = gSim->failed();
  // The line number in "runner:3" counts within this text, not across texts. The event line shows
  // the statement without its mark, tab and comment.
  ASSERT_TRUE(run("+1m\twifi leave   # gone\nexpect radio max=3G\nexpect radio max=4G data=on\n"));
  // Calls made by the test itself are recorded too, at the current simulated time of 12:01:00. The
  // second call sets the same rate again and still gets a line, marked as unchanged.
  CTRegistrationSetMaxAllowedDataRate(kCTRegistrationDataRate2G);
  CTRegistrationSetMaxAllowedDataRate(kCTRegistrationDataRate2G);
  CTRegistrationSetCellularDataIsEnabled(true);
  NSLog("Kelvane - Using Custom Min");
  EXPECT_EQ(
      timelineFrom(from),
      (std::vector<std::string>{
          "2026-03-28 12:01:00 event wifi leave",
          "2026-03-28 12:01:00 expect ok radio max=3G",
          "2026-03-28 12:01:00 expect FAILED radio max=4G data=on: max=3G data=off (runner:3)",
          "2026-03-28 12:01:00 radio max 3G -> 2G",
          "2026-03-28 12:01:00 radio max 2G -> 2G (unchanged)",
          "2026-03-28 12:01:00 radio data off -> on",
          "2026-03-28 12:01:00 log Kelvane - Using Custom Min",
      }));
  EXPECT_EQ(gSim->passed(), passed + 1);
  EXPECT_EQ(gSim->failed(), failed + 1);
}

// Target of the test's timers and performs.
Class targetClass() {
  // A function-local static, so the class is defined once however often this is called.
  static Class cls = [] {
    Class c = objc_defineClass("RunnerTestTarget", NSObjectClass());
    // The unary + turns the lambda into a plain function pointer. The bodies are empty because the
    // test looks at what is pending, not at what a call does.
    objc::addMethod(
        c, "changeWithInfo:", +[](id, SEL, id) {});
    objc::addMethod(
        c, "revertKelver", +[](id, SEL) {});
    return c;
  }();
  return cls;
}

TEST(Runner, ExpectPendingComparesSelectorDueAndValue) {
  static id target = class_createInstance(targetClass());
  const double now = clk::now();  // 12:01:00
  // Due at 12:01:00 plus 300 seconds, which is 12:06:00; the perform below is due 20 seconds from
  // now, at 12:01:20.
  Ref<NSTimer> timer = NSTimer::make(now + 300, target, sel_registerName("changeWithInfo:"),
                                     NSDictionary::make({{"Value", str("onTime")}}));
  RunLoop::main()->addTimer(timer.get());
  RunLoop::main()->performAfter(target, sel_registerName("revertKelver"), nullptr, 20);

  size_t from = gSim->timeline().size();
  // The last two lines move the clock exactly onto the due times: 20s reaches 12:01:20 and another
  // 4m40s reaches 12:06:00. Both must then find nothing pending, so work due at a moment runs
  // before the statement of that same moment.
  ASSERT_TRUE(
      run("expect pending changeWithInfo:\n"
          "expect pending changeWithInfo: in 5m\n"
          "expect pending changeWithInfo: in 5m1s\n"
          "expect pending changeWithInfo: at 2026-03-28T12:06:00 value=onTime\n"
          "expect pending changeWithInfo: at 2026-03-28T12:06 value=offTime\n"
          "expect pending revertKelver in 20s\n"
          "expect pending kelvIt\n"
          "expect no-pending kelvIt\n"
          "expect no-pending changeWithInfo:\n"
          "+20s expect no-pending revertKelver\n"
          "+4m40s expect no-pending changeWithInfo:\n"));
  // The shared start of the expected lines; what follows it supplies the last digit of the minutes
  // and the seconds.
  const std::string at = "2026-03-28 12:0";
  // The expectation is repeated as typed, so 12:06 stays without seconds, while the timer found is
  // printed in full. In "changeWithInfo::" the first colon belongs to the selector and the second
  // introduces the reason.
  EXPECT_EQ(
      timelineFrom(from),
      (std::vector<std::string>{
          at + "1:00 expect ok pending changeWithInfo:",
          at + "1:00 expect ok pending changeWithInfo: in 5m",
          at + "1:00 expect FAILED pending changeWithInfo: in 5m1s: changeWithInfo: at "
               "2026-03-28T12:06:00 value=onTime (runner:3)",
          at + "1:00 expect ok pending changeWithInfo: at 2026-03-28T12:06:00 value=onTime",
          at + "1:00 expect FAILED pending changeWithInfo: at 2026-03-28T12:06 value=offTime: "
               "changeWithInfo: at 2026-03-28T12:06:00 value=onTime (runner:5)",
          at + "1:00 expect ok pending revertKelver in 20s",
          at + "1:00 expect FAILED pending kelvIt: nothing pending with kelvIt (runner:7)",
          at + "1:00 expect ok no-pending kelvIt",
          at + "1:00 expect FAILED no-pending changeWithInfo:: pending: changeWithInfo: at "
               "2026-03-28T12:06:00 value=onTime (runner:9)",
          at + "1:20 expect ok no-pending revertKelver",
          at + "6:00 expect ok no-pending changeWithInfo:",
      }));
}

TEST(Runner, LogAndSetsCountSinceTheLastMark) {
  // Run as a text of its own so that counting starts before the calls below. What earlier tests
  // logged or set is thereby left out.
  ASSERT_TRUE(run("mark"));
  NSLog("Kelvane: 1 can change");
  NSLog("Kelvane: 1 can change");
  NSLog("Kelvane: 0 can change");
  CTRegistrationSetCellularDataIsEnabled(false);
  // Taken after the calls, since log lines and radio changes are written to the timeline as well.
  size_t from = gSim->timeline().size();
  // Without count= one match or more is enough; with it the number must be exact. "Kelvane:" finds
  // nothing although three lines begin with it, so the text is compared with the whole line.
  ASSERT_TRUE(
      run("expect log \"Kelvane: 1 can change\" count=2\n"
          "expect log \"Kelvane: 1 can change\"\n"
          "expect log \"Kelvane: 1 can change\" count=1\n"
          "expect log \"Kelvane:\"\n"
          "expect sets max=0 data=1\n"
          "expect sets max=1\n"
          "mark\n"
          "expect log \"Kelvane: 1 can change\" count=0\n"
          "expect sets max=0 data=0\n"));
  std::vector<std::string> lines = timelineFrom(from);
  // Nine statements give eight lines, because mark writes none.
  ASSERT_EQ(lines.size(), 8u);
  const std::vector<std::string> texts = {
      "expect ok log \"Kelvane: 1 can change\" count=2",
      "expect ok log \"Kelvane: 1 can change\"",
      "expect FAILED log \"Kelvane: 1 can change\" count=1: 2 matching lines (runner:3)",
      "expect FAILED log \"Kelvane:\": 0 matching lines (runner:4)",
      "expect ok sets max=0 data=1",
      "expect FAILED sets max=1: max=0 data=1 (runner:6)",
      "expect ok log \"Kelvane: 1 can change\" count=0",
      "expect ok sets max=0 data=0",
  };
  // Cuts off the date and time: 19 characters and a blank.
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(lines[i].substr(20), texts[i]);
}

TEST(Runner, ErrorsStopTheText) {
  const std::string lockMessage = "probe: _setLockState: 0";
  // Counts lines equal to the message, so that a lock which should not have run shows up as a
  // higher number than before.
  auto locks = [&] {
    std::vector<std::string> log = gSim->log();
    return std::count(log.begin(), log.end(), lockMessage);
  };
  const auto before = locks();
  size_t from = gSim->timeline().size();
  // A check error: nothing of the text runs.
  EXPECT_FALSE(run("lock\nfrob\n"));
  // The text is checked as a whole before it starts, so the valid lock on its first line does not
  // run either.
  EXPECT_EQ(gSim->errors().back(), "runner:2: error: unknown statement \"frob\"");
  EXPECT_TRUE(timelineFrom(from).empty());
  // A run-time error: what came before ran, the rest does not.
  EXPECT_FALSE(run("wifi off\nwifi join\nlock\n"));
  // This line parses correctly; it fails when it runs, because the statement before it has
  // switched Wi-Fi off.
  EXPECT_EQ(gSim->errors().back(), "runner:2: error: wifi join: Wi-Fi is off (wifi on first)");
  EXPECT_EQ(locks(), before);
  std::vector<std::string> lines = timelineFrom(from);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.front().find("event wifi off"), std::string::npos);
  for (const std::string& line : lines) EXPECT_EQ(line.find("event wifi join"), std::string::npos);
  EXPECT_EQ(gSim->exitStatus(), 2);
  // Switches Wi-Fi back on, as the device is shared with the tests that follow.
  ASSERT_TRUE(run("wifi on"));
}

TEST(Runner, LocalTimeAcrossTheSpringTransition) {
  // Paris skips 02:00 to 03:00 on 2026-03-29.
  size_t from = gSim->timeline().size();
  // One second after 01:59:59 the local clock reads 03:00:00, and the line for the changed offset
  // comes before the event of that moment. The time 02:30 is already past that day, so the last
  // mark lands on the 30th.
  ASSERT_TRUE(run("@2026-03-29T01:59:59 ac on\n+1s ac off\n@02:30 ac on\n"));
  EXPECT_EQ(timelineFrom(from),
            (std::vector<std::string>{
                "2026-03-29 01:59:59 event ac on", "2026-03-29 03:00:00 clock +01:00 -> +02:00",
                "2026-03-29 03:00:00 event ac off", "2026-03-30 02:30:00 event ac on"}));
}

TEST(Runner, TheRepeatedAutumnHourCarriesItsOffset) {
  // Paris goes back from 03:00 to 02:00 on 2026-10-25; each change of the offset on the way has
  // its line at its moment, also two in one step.
  size_t from = gSim->timeline().size();
  // The offset is written out only within the repeated hour, where the local time alone would be
  // ambiguous. An hour after 02:30+02:00 is 02:30+01:00, and another hour gives a plain 03:30. The
  // 400 days then cross both changes of 2027 and end at 03:30 again, since the offset is the same
  // at both ends.
  ASSERT_TRUE(run("@2026-10-25T02:30 ac on\n+1h ac off\n+1h ac on\n+400d ac off\n"));
  EXPECT_EQ(timelineFrom(from), (std::vector<std::string>{
                                    "2026-10-25 02:30:00+02:00 event ac on",
                                    "2026-10-25 02:00:00+01:00 clock +02:00 -> +01:00",
                                    "2026-10-25 02:30:00+01:00 event ac off",
                                    "2026-10-25 03:30:00 event ac on",
                                    "2027-03-28 03:00:00 clock +01:00 -> +02:00",
                                    "2027-10-31 02:00:00+01:00 clock +02:00 -> +01:00",
                                    "2027-11-29 03:30:00 event ac off",
                                }));
}

TEST(Runner, WhatTheCallerDoesBetweenTextsRunsAtTheNextStatement) {
  // Between texts the caller may touch the device itself; the next text's first statement
  // runs what that left to do, here a delivered notification, even with nothing else due.
  size_t from = gSim->log().size();
  CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                  str(kelvane::kNotification).get(), nullptr,
                                                  nullptr, kCFNotificationDeliverImmediately);
  // A mark alone is enough to count as a statement and so gives the device its chance to deliver
  // the notification.
  ASSERT_TRUE(run("+1s"));
  std::vector<std::string> log = gSim->log();
  // Searches from the size noted above, so an earlier notification of the same name cannot satisfy
  // the check.
  EXPECT_NE(std::find(log.begin() + static_cast<long>(from), log.end(),
                      std::string("probe: notified ") + kelvane::kNotification),
            log.end());
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  sim::Options options;
  options.out = nullptr;
  // This name stands in front of the line numbers in messages, as in "runner:3".
  options.name = "runner";
  options.stage = PROBE_STAGE;
  sim::Simulator simulator(options);
  gSim = &simulator;
  // The device is booted once, ahead of all tests. If that fails, no test could give a meaningful
  // result, so the program ends with 2 without running them.
  if (!simulator.run(kBoot)) return 2;
  return RUN_ALL_TESTS();
}
