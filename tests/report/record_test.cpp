// The record of a run: the library's reason texts read, radio lines paired with the switch
// text of their own thread, held decisions, and the phone's state over time.
#include <gtest/gtest.h>

#include <thread>

#include "platform/foundation/calendar.h"
#include "sim/springboard/record.h"

namespace {

using sim::PhoneState;
using sim::RunRecord;
using sim::Why;

// Reason texts are a kind followed by key=value pairs. parseWhy turns one into a Why, and
// occasionText and reasonText word it for people. A retry is worded "retry of" its occasion, a
// delay is added as "after N s", and a schedule is named by its record number and by which of its
// two times came. Switch texts hold no obstacle, so their reason is empty.
TEST(Why, ReadsTheLibrarysTexts) {
  const struct {
    const char* text;
    Why::Kind kind;
    const char* occasion;  // occasionText
    const char* reason;    // reasonText
  } cases[] = {
      {"kelvane-why switch rate-down occasion=lock after=10", Why::Switch, "lock after 10 s", ""},
      {"kelvane-why switch data-on occasion=unlock retry=1", Why::Switch, "retry of unlock", ""},
      {"kelvane-why switch data-off occasion=wifi-reached", Why::Switch, "Wi-Fi reached", ""},
      {"kelvane-why switch data-on occasion=wifi-lost", Why::Switch, "Wi-Fi connection lost", ""},
      {"kelvane-why switch rate-up occasion=wifi-off", Why::Switch, "Wi-Fi switched off", ""},
      {"kelvane-why switch rate-up occasion=forced-raise", Why::Switch, "forced raise", ""},
      {"kelvane-why switch data-off occasion=schedule record=2 time=off", Why::Switch,
       "schedule 2's off time", ""},
      {"kelvane-why switch rate-up occasion=schedule record=0 time=on", Why::Switch,
       "schedule 0's on time", ""},
      {"kelvane-why switch data-on occasion=none", Why::Switch, "no occasion named", ""},
      {"kelvane-why switch data-on occasion=schedule-removed", Why::Switch, "schedule removed", ""},
      {"kelvane-why switch rate-up occasion=host-stops", Why::Switch, "the host stops", ""},
      {"kelvane-why held occasion=lock after=5 reason=call then=kelvIt in=300", Why::Held,
       "lock after 5 s", "call"},
      {"kelvane-why held occasion=lock retry=1 reason=app app=com.example.my%20maps then=kelvIt "
       "in=300",
       Why::Held, "retry of lock", "marked app com.example.my maps"},
      {"kelvane-why held occasion=wifi-off reason=mywi then=turnOnDateLate in=20", Why::Held,
       "Wi-Fi switched off", "MyWi sharing"},
      {"kelvane-why held occasion=wifi-reached reason=tethering then=kelvIt in=20", Why::Held,
       "Wi-Fi reached", "tethering"},
      {"kelvane-why held occasion=unlock reason=airplane then=revertKelver in=300", Why::Held,
       "unlock", "airplane mode"},
      {"kelvane-why status enabled=1 lock=1 locked=0 wifi=0 owes=none", Why::Status, "", ""},
  };
  for (const auto& c : cases) {
    auto why = sim::parseWhy(c.text);
    // The value is dereferenced on the next lines, so a text that does not parse ends the test
    // here.
    ASSERT_TRUE(why) << c.text;
    EXPECT_EQ(why->kind, c.kind) << c.text;
    // A status text names no occasion, so there is no wording to compare.
    if (c.kind != Why::Status) {
      EXPECT_EQ(sim::occasionText(*why), c.occasion) << c.text;
    }
    EXPECT_EQ(sim::reasonText(*why), c.reason) << c.text;
  }
  auto held = sim::parseWhy("kelvane-why held occasion=lock reason=call then=kelvIt in=300");
  EXPECT_EQ(held->then, "kelvIt");
  EXPECT_EQ(held->in, 300);
  // The follow-up is worded by its method: turnOnDateLate is a forced raise, while kelvIt and
  // revertKelver count as another try.
  EXPECT_EQ(sim::thenText(*held), "tried again");
  held = sim::parseWhy("kelvane-why held occasion=wifi-off reason=call then=turnOnDateLate in=20");
  EXPECT_EQ(sim::thenText(*held), "forced raise");
  // Percent escapes decode once: "%2520" is a literal "%20".
  EXPECT_EQ(sim::parseWhy("kelvane-why held reason=app app=a%2520b%25")->app, "a%20b%");

  // Other log text, the bare prefix, an unknown kind and a switch that does not say what it
  // switches all give no value, so callers never see a half-filled reason.
  for (const char* other : {"Kelvane: lock", "kelvane-why", "kelvane-why frob x=1",
                            "kelvane-why switch", "Kelvane: SpringBoard KelvIt"}) {
    EXPECT_FALSE(sim::parseWhy(other)) << other;
  }
}

TEST(PhoneState, FollowsDeviceStatements) {
  const struct {
    const char* statement;
    // Makes the wanted state by changing a default one. Whole states are compared, so a statement
    // that also touches some other field fails; an empty function means the statement must change
    // nothing.
    std::function<void(PhoneState&)> expect;
  } cases[] = {
      {"lock", [](PhoneState& s) { s.locked = true; }},
      {"lockstate 0", [](PhoneState& s) { s.locked = true; }},
      {"lockstate 3", [](PhoneState&) {}},
      {"wifi join", [](PhoneState& s) { s.associated = s.internet = true; }},
      {"wifi join internet=no", [](PhoneState& s) { s.associated = true; }},
      {"wifi off", [](PhoneState& s) { s.wifiPower = false; }},
      {"radio max=2G supported=2G,3G data=off",
       [](PhoneState& s) {
         s.max = ct::Rate::R2G;
         // Bit 0 is 2G and bit 1 is 3G, so the list "2G,3G" gives 0b011.
         s.supported = 0b011;
         s.data = false;
       }},
      {"call held", [](PhoneState& s) { s.call = sim::CallState::Held; }},
      {"airplane on", [](PhoneState& s) { s.airplane = true; }},
      {"downloads 3", [](PhoneState& s) { s.downloads = 3; }},
      {"ac on", [](PhoneState& s) { s.ac = true; }},
      {"tethering on", [](PhoneState& s) { s.tethering = true; }},
      {"prefs lockEnabled=true", [](PhoneState&) {}},
  };
  for (const auto& c : cases) {
    PhoneState got, want;
    sim::applyStatement(got, c.statement);
    c.expect(want);
    EXPECT_TRUE(got == want) << c.statement;
  }
  // Leaving and switching off drop the network; joining needs Wi-Fi power.
  PhoneState s;
  sim::applyStatement(s, "wifi join");
  sim::applyStatement(s, "wifi off");
  EXPECT_FALSE(s.associated);
  // Wi-Fi power is still off from the statement before, so this join must be ignored.
  sim::applyStatement(s, "wifi join");
  EXPECT_FALSE(s.associated);
}

// A record fed as the simulator feeds it: traces first, then the lines they explain.
class Record : public ::testing::Test {
 protected:
  // Held lines contain clock times, and the zone is shared by the whole process, so it is set for
  // each test and not left to an earlier one.
  void SetUp() override { cal::setSystemTimeZone("UTC"); }
  static constexpr double kStart = 1767614400;  // 2026-01-05 12:00:00 UTC
  // Feeds a radio line at an offset from the start and returns the reason in brackets that the
  // printed line would get. It traces nothing itself: a test that wants a reason must trace it
  // first, on the same thread.
  std::string radio(double t, const std::string& text) {
    return record.line(kStart + t, "radio", text).suffix;
  }
  RunRecord record{true};
};

TEST_F(Record, RadioLinesTakeTheSwitchTextOfTheirThread) {
  record.begin(kStart, PhoneState{});
  // A worker switches data while the main thread announced a lowering: each line gets the
  // text of the thread that made it, once.
  record.trace(kStart + 10, "kelvane-why switch rate-down occasion=lock after=10");
  std::string workerSuffix;
  std::thread worker([&] {
    // The main thread's text is older and still waiting. Were texts handed out by age alone, this
    // line would get the lowering's reason.
    record.trace(kStart + 10, "kelvane-why switch data-on occasion=unlock");
    workerSuffix = record.line(kStart + 10, "radio", "data off -> on").suffix;
  });
  // Joining here fixes the order of the lines and makes the worker's suffix ready to read.
  worker.join();
  EXPECT_EQ(workerSuffix, " (unlock)");
  EXPECT_EQ(radio(10, "max 4G -> 2G"), " (lock after 10 s)");
  // The lowering's text was used up by the line before, so a repeated call to the setter has no
  // reason.
  EXPECT_EQ(radio(10, "max 2G -> 2G"), "");  // a setter call no text explains
  record.trace(kStart + 20, "kelvane-why switch rate-down occasion=lock after=10");
  EXPECT_EQ(radio(20, "max 2G -> 2G"), " (lock after 10 s)");
  record.end(kStart + 30);
  // Occasions stand in the order in which they first explained a line, not by count or by when
  // they were traced: the worker's line came first. The line without a reason is in no group.
  EXPECT_EQ(record.switchesByOccasion(),
            (std::vector<std::pair<std::string, int>>{{"unlock", 1}, {"lock after 10 s", 2}}));
  // Marks come from lines and not from traces: three on this thread and one from the worker. The
  // one without a reason keeps its place, with an empty text.
  ASSERT_EQ(record.marks().size(), 4u);
  EXPECT_EQ(record.marks()[2].reason, "");
}

TEST_F(Record, TimeInEachStateFollowsTheLines) {
  record.begin(kStart, PhoneState{});  // 4G, data on, Wi-Fi on and not joined
  record.line(kStart + 100, "event", "wifi join");
  // The join and both radio changes share one instant. The states between them last no time and
  // leave no spans of their own.
  radio(100, "data on -> off");
  radio(100, "max 4G -> 2G");
  record.line(kStart + 250, "log", "Kelvane: 1 can change");  // changes nothing
  record.line(kStart + 400, "event", "wifi leave");
  radio(400, "data off -> on");
  radio(400, "max 2G -> 4G");
  // Statements on event lines move the state as radio lines do, so this one alone starts the
  // stretch on 3G.
  record.line(kStart + 700, "event", "radio max=3G");
  record.end(kStart + 1000);
  EXPECT_EQ(record.start(), kStart);
  EXPECT_EQ(record.finish(), kStart + 1000);
  // Two separate stretches are added, 0 to 100 and 400 to 700. Whole seconds are exact in a
  // double, so plain equality works.
  EXPECT_EQ(record.secondsIn(ct::Rate::R4G, true), 400);
  EXPECT_EQ(record.secondsIn(ct::Rate::R2G, false), 300);
  EXPECT_EQ(record.secondsIn(ct::Rate::R3G, true), 300);
  EXPECT_EQ(record.secondsOnWiFi(), 300);
  // Spans close only where the state changes.
  ASSERT_EQ(record.spans().size(), 4u);
  EXPECT_EQ(record.spans()[1].from, kStart + 100);
  // The log line at 250 did not cut this span. The four spans start at 0, 100, 400 and 700.
  EXPECT_EQ(record.spans()[1].to, kStart + 400);
  // The last state has no change after it, so only the call to end gives its span a finish.
  EXPECT_EQ(record.spans()[3].to, kStart + 1000);
}

TEST_F(Record, FirstRadioLineStartsFromItsOldValue) {
  // Without begin, the record starts with the first line; a setter line has changed the
  // radio already, so the time before it counts in the line's OLD state.
  RunRecord r;
  // The device is one object for the whole process, so it is reset before a record that is given
  // no starting state.
  sim::Device::shared().reset();
  r.line(kStart, "event", "lock");
  r.line(kStart + 60, "radio", "data on -> off");
  r.end(kStart + 100);
  // The old value in "on -> off" shows that data was on until 60, which gives 60 s on and the
  // other 40 s off.
  EXPECT_EQ(r.secondsIn(ct::Rate::R4G, true), 60);
  EXPECT_EQ(r.secondsIn(ct::Rate::R4G, false), 40);
}

TEST_F(Record, HeldDecisionsBecomeLinesWithTheirRetry) {
  record.begin(kStart, PhoneState{});
  const struct {
    const char* trace;
    const char* line;
  } cases[] = {
      {"kelvane-why held occasion=lock after=5 reason=call then=kelvIt in=300",
       "lock after 5 s: call; tried again at 2026-01-05 12:05:05 (in 5m)"},
      {"kelvane-why held occasion=wifi-off reason=downloads then=turnOnDateLate in=20",
       "Wi-Fi switched off: downloads; forced raise at 2026-01-05 12:00:25 (in 20s)"},
      {"kelvane-why held occasion=unlock retry=1 reason=app app=com.example.maps "
       "then=revertKelver in=300",
       "retry of unlock: marked app com.example.maps; tried again at 2026-01-05 12:05:05 (in 5m)"},
      {"kelvane-why held occasion=lock after=5 reason=call then=kelvIt in=300",
       "lock after 5 s: call; tried again at 2026-01-05 12:05:05 (in 5m)"},
  };
  for (const auto& c : cases) {
    // The trace only words the decision; it is the held line fed in afterwards that becomes a
    // mark. The time of the retry is the trace's time plus its wait: 12:00:05 and 300 s give
    // 12:05:05.
    auto line = record.trace(kStart + 5, c.trace);
    ASSERT_TRUE(line) << c.trace;
    EXPECT_EQ(*line, c.line);
    auto info = record.line(kStart + 5, "held", *line);
    ASSERT_TRUE(info.why);
    // The parsed reason comes with the line, but the suffix is empty because the text already
    // names the reason.
    EXPECT_EQ(info.suffix, "");
  }
  EXPECT_FALSE(record.trace(kStart + 5, "Kelvane: lock"));
  // A switch text waits for its radio line, so unlike a held text it gives no line to print.
  EXPECT_FALSE(record.trace(kStart + 5, "kelvane-why switch data-on occasion=unlock"));
  // Grouped by what was in the way and not by occasion: the first and last cases make two for the
  // call, and a retry counts like a first try.
  EXPECT_EQ(record.heldByReason(),
            (std::vector<std::pair<std::string, int>>{
                {"call", 2}, {"downloads", 1}, {"marked app com.example.maps", 1}}));
  ASSERT_EQ(record.marks().size(), 4u);
  // A mark lasts until the next attempt: 5 s plus the wait of 300 s.
  EXPECT_EQ(record.marks()[0].until, kStart + 305);
}

}  // namespace
