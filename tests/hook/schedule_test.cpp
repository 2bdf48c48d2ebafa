#include "fixture.h"
#include "host.h"

#include <optional>

#include "hook/planner.h"

#include "platform/foundation/runloop.h"
#include "platform/uikit/uidevice.h"

namespace {

using Sets = std::vector<std::string>;

// The "onlyData" key is left out entirely when the flag is false, so most tests also cover
// settings that lack it.
Ref<NSMutableDictionary> settings(std::vector<Ref<>> programs, bool onlyData = false) {
  auto d = dict({{"programs", NSArray::make(std::move(programs))}});
  if (onlyData) d->setObject(boolean(true), "onlyData");
  return d;
}

class Schedule : public HookFixture {
 protected:
  // The one armed event: its due time and "Value"; fails when not exactly one is pending.
  std::pair<double, std::string> armed() {
    auto p = pendingOf("changeWithInfo:");
    EXPECT_EQ(p.size(), 1u);
    // EXPECT_EQ records a failure but does not stop, so this return keeps p[0] from being read on
    // an empty list. The caller then compares against 0 and "".
    if (p.size() != 1) return {0, ""};
    auto* info = objc::as<NSDictionary>(p[0].userInfo.get());
    // A missing userInfo or "Value" becomes "", which matches neither "onTime" nor "offTime", so
    // the caller's comparison fails instead of crashing.
    return {p[0].due, info ? stringValue(info->objectForKey("Value")).value_or("") : ""};
  }
  void plan(const Ref<NSMutableDictionary>& d) { kelver()->setChangeWithDict(d.get()); }
  // The planner alone, as the engine asks it: the stored programs, now, the system calendar.
  static std::optional<klv::PlannedEvent> next(const Ref<NSMutableDictionary>& d) {
    auto* programs = objc::as<NSArray>(d->objectForKey("programs"));
    return klv::planNextEvent(klv::readScheduleRecords(programs), clk::now(),
                              cal::Calendar::system());
  }
};

TEST_F(Schedule, EarliestNextEventIsArmed) {
  // All dates in the table hang on 5 January 2026 being a Monday: the 9th is a Friday, the 10th a
  // Saturday and the 12th the next Monday.
  auto weekdays = tokens({"M", "Tu", "W", "Th", "F"});
  // Other keys sorted before, between and after the record's own, with values that would
  // arm something else if they were read.
  auto crowded = program("06:45", "06:15", tokens({"Tu"}));
  crowded->setObject(str("00:01"), "Label");
  crowded->setObject(tokens({"M"}), "dayz");
  // Taken for "offTime", this near miss would arm Tuesday 00:01, ahead of the expected 06:15.
  crowded->setObject(str("00:01"), "offTimeX");
  crowded->setObject(str("00:01"), "onTimf");
  crowded->setObject(tokens({"M"}), "zone");
  struct Case {
    const char* name;
    double now;
    std::vector<Ref<>> programs;
    double due;
    const char* value;
  } cases[] = {
      {"Friday night waits for Monday",
       local(2026, 1, 9, 23, 30),
       {program("07:00", "23:00", weekdays)},
       local(2026, 1, 12, 7, 0),
       "onTime"},
      {"Monday 06:59 takes Monday 07:00",
       local(2026, 1, 5, 6, 59),
       {program("07:00", "23:00", weekdays)},
       local(2026, 1, 5, 7, 0),
       "onTime"},
      {"Monday noon takes the off time",
       local(2026, 1, 5, 12, 0),
       {program("07:00", "23:00", weekdays)},
       local(2026, 1, 5, 23, 0),
       "offTime"},
      {"an event at the current second moves a week",
       local(2026, 1, 5, 7, 0),
       {program("07:00", "07:00", tokens({"M"}))},
       local(2026, 1, 12, 7, 0),
       "onTime"},
      {"ties go to the first evaluated",
       local(2026, 1, 5, 6, 0),
       {program("08:00", "20:00", tokens({"M"})), program("05:00", "08:00", tokens({"M"}))},
       local(2026, 1, 5, 8, 0),
       "onTime"},
      {"equal times give on events",
       local(2026, 1, 5, 6, 0),
       {program("09:00", "09:00", tokens({"M"}))},
       local(2026, 1, 5, 9, 0),
       "onTime"},
      {"a Saturday planned on Monday is armed days ahead",
       local(2026, 1, 5, 10, 0),
       {program("08:00", "20:00", tokens({"Sa"}))},
       local(2026, 1, 10, 8, 0),
       "onTime"},
      {"missing times read as midnight",
       local(2026, 1, 5, 10, 0),
       {program(nullptr, nullptr, tokens({"Tu"}))},
       local(2026, 1, 6, 0, 0),
       "onTime"},
      {"a record's own keys among others",
       local(2026, 1, 5, 10, 0),
       {crowded},
       local(2026, 1, 6, 6, 15),
       "offTime"},
      {"a Sunday later in the week wraps to the next",
       local(2026, 1, 10, 10, 0),
       {program("07:00", "08:00", tokens({"Su"}))},
       local(2026, 1, 11, 7, 0),
       "onTime"},
  };
  // Each case runs twice, through the planner alone and through the engine, so a failure in the
  // second half alone points at the arming and not at the choice of event.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    clk::useVirtual(c.now);
    auto event = next(settings(c.programs));
    ASSERT_TRUE(event.has_value());
    EXPECT_DOUBLE_EQ(event->due, c.due);
    // One side is a std::string so that the text is compared, not two char pointers.
    EXPECT_EQ(event->on ? "onTime" : "offTime", std::string(c.value));
    plan(settings(c.programs));
    auto [due, value] = armed();
    EXPECT_DOUBLE_EQ(due, c.due);
    EXPECT_EQ(value, c.value);
  }
}

TEST_F(Schedule, NothingIsArmedWithoutDaysOrPrograms) {
  clk::useVirtual(local(2026, 1, 5, 10, 0));
  struct Case {
    const char* name;
    Ref<NSMutableDictionary> settings;
  } cases[] = {
      {"no days", settings({program("07:00", "08:00", nullptr)})},
      {"empty days", settings({program("07:00", "08:00", tokens({}))})},
      {"empty programs", settings({})},
      {"no programs", dict({{"Enabled", boolean(true)}})},
      {"records of the wrong type", dict({{"programs", NSArray::make({str("x"), num(3)})}})},
      {"programs not an array", dict({{"programs", str("M")}})},
      {"days not an array", settings({dict({{"onTime", str("07:00")}, {"days", str("M")}})})},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A valid plan is armed before each case. An empty pending list afterwards then proves that
    // the old event was cancelled, not merely that nothing new was added.
    plan(settings({program("09:00", "10:00", tokens({"M"}))}));
    ASSERT_EQ(pendingOf("changeWithInfo:").size(), 1u);
    plan(c.settings);
    EXPECT_TRUE(pendingOf("changeWithInfo:").empty());
  }
}

TEST_F(Schedule, AnEmptyDictionaryKeepsThePlanAndReplanningReplacesIt) {
  clk::useVirtual(local(2026, 1, 5, 10, 0));
  plan(settings({program("11:00", "12:00", tokens({"M"}))}));
  // An empty dictionary leaves the 11:00 event armed. This differs from a dictionary that has
  // other keys but no "programs", which clears the plan in the test above.
  kelver()->setChangeWithDict(NSMutableDictionary::make().get());
  EXPECT_DOUBLE_EQ(armed().first, local(2026, 1, 5, 11, 0));
  // The new time is earlier than the old one, and armed() also requires exactly one pending event,
  // so a leftover 11:00 timer would fail here.
  plan(settings({program("10:30", "12:00", tokens({"M"}))}));
  EXPECT_DOUBLE_EQ(armed().first, local(2026, 1, 5, 10, 30));
}

TEST_F(Schedule, OddTokensAndTimesDoNotBringTheHostDown) {
  clk::useVirtual(local(2026, 1, 5, 10, 0));  // Monday
  // Empties the log first, so that the count below covers this plan alone.
  takeLog();
  // "X" competes with the weekday the token before it set (Tuesday).
  plan(settings({program("09:00", "09:30", tokens({"Tu", "X"}))}));
  EXPECT_EQ(countLog("Day not found"), 1) << "logged in the on-time pass only";
  EXPECT_DOUBLE_EQ(armed().first, local(2026, 1, 6, 9, 0));
  // Malformed times, a number in place of a time and a number among the days are mixed with usable
  // values. The check is only that one event is still armed; which one is left open.
  plan(settings({program("7", "99:99", tokens({"W"})),
                 dict({{"onTime", num(5)}, {"offTime", str("")}, {"days", tokens({"Tu"})}}),
                 program("08:00", "09:00", NSArray::make({num(1), str("Th")}))}));
  EXPECT_EQ(pendingOf("changeWithInfo:").size(), 1u);
}

TEST_F(Schedule, ThePlannerNamesTheRecordByItsStoredIndex) {
  clk::useVirtual(local(2026, 1, 5, 10, 0));  // Monday
  struct Case {
    const char* name;
    std::vector<Ref<>> programs;
    double due;
    uint32_t index;
  } cases[] = {
      {"skipped records still count",
       {str("x"), program("07:00", "08:00", nullptr), program("11:00", "12:00", tokens({"M"}))},
       local(2026, 1, 5, 11, 0),
       2},
      {"a token naming no day keeps the weekday of the record before",
       {program("09:00", "09:30", tokens({"W"})), program("08:00", "08:30", tokens({"X"}))},
       local(2026, 1, 7, 8, 0),
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The index counts positions in the stored array. In the first case two unusable records come
    // first, so the Monday record is 2, not 0. In the second, "X" falls back to Wednesday from
    // record 0, and 08:00 beats 09:00, giving index 1.
    auto event = next(settings(c.programs));
    ASSERT_TRUE(event.has_value());
    EXPECT_DOUBLE_EQ(event->due, c.due);
    EXPECT_EQ(event->index, c.index);
  }
}

TEST_F(Schedule, DueEventsSwitchInOrderAndPlanAgain) {
  clk::useVirtual(local(2026, 1, 5, 6, 0));
  // Starts at 2G with data off, so that the on event has to change both and their order shows in
  // the record.
  setRadio(ct::Rate::R2G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, false);
  plan(settings({program("07:00", "23:00", tokens({"M"}))}));
  RunLoop::main()->advanceTo(local(2026, 1, 5, 7, 0));
  EXPECT_EQ(takeSets(), (Sets{"max 2G->4G", "data off->on"})) << "on: rate first, then data";
  // Firing the on event has already armed the next one, with no further call to plan(). The off
  // event does the same below, landing on Monday a week later.
  EXPECT_EQ(armed(), (std::pair<double, std::string>{local(2026, 1, 5, 23, 0), "offTime"}));
  RunLoop::main()->advanceTo(local(2026, 1, 5, 23, 0));
  EXPECT_EQ(takeSets(), (Sets{"data on->off", "max 4G->2G"})) << "off: data first, then rate";
  EXPECT_DOUBLE_EQ(armed().first, local(2026, 1, 12, 7, 0));
}

TEST_F(Schedule, OnlyDataLeavesTheRateAlone) {
  clk::useVirtual(local(2026, 1, 5, 6, 0));
  plan(settings({program("07:00", "08:00", tokens({"M"}))}, true));
  auto p = pendingOf("changeWithInfo:");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(boolValue(objc::as<NSDictionary>(p[0].userInfo.get())->objectForKey("onlyData")));
  // One advance passes both events: the 07:00 switch arms the 08:00 one, which is then due within
  // the same run.
  RunLoop::main()->advanceTo(local(2026, 1, 5, 8, 0));
  // Data was already on, yet the on event still writes it, hence "on->on". No "max" entry appears
  // in either step.
  EXPECT_EQ(takeSets(), (Sets{"data on->on", "data on->off"}));
}

TEST_F(Schedule, WeeklyEventsKeepTheirLocalTimeAcrossDaylightSaving) {
  struct Case {
    const char* zone;
    int y, mo, d;  // a Sunday on which the clocks change
  } cases[] = {{"Europe/Berlin", 2026, 3, 29},
               {"Europe/Berlin", 2026, 10, 25},
               {"America/New_York", 2026, 3, 8},
               {"America/New_York", 2026, 11, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.mo));
    // The zone comes before local(), because the noon below and the expected times are meant in
    // that zone.
    useZone(c.zone);
    // This week's 01:00 lies before the change, so the event moves to next Sunday 01:00.
    clk::useVirtual(local(c.y, c.mo, c.d, 12, 0));
    plan(settings({program("01:00", "01:30", tokens({"Su"}))}));
    // Adding seven times 24 hours to this Sunday's 01:00 would miss: in Berlin it gives 02:00
    // after the March change and 00:00 after the October one. substr(11) drops the date and the
    // space after it.
    EXPECT_EQ(cal::Calendar(c.zone).format(armed().first).substr(11), "01:00:00");
    // The day may run past the end of the month, as with 29 + 7 = 36 in March, which has to come
    // out as 5 April.
    EXPECT_DOUBLE_EQ(armed().first, local(c.y, c.mo, c.d + 7, 1, 0));
  }
}

TEST_F(Schedule, EachWeeksEventIsAtTheStoredLocalTime) {
  // Only a time that does not exist on the very day of the event resolves forward, to the
  // end of the gap; the week after, the event is at its stored time again.
  struct Case {
    const char* name;
    const char* zone;
    int y, mo, d;     // planned at noon of this day
    const char* at;   // the record's on time, on Sundays
    const char* due;  // the armed event, local time
  } cases[] = {
      {"Berlin, the week after clocks go forward", "Europe/Berlin", 2026, 4, 1, "02:30",
       "2026-04-05 02:30:00"},
      {"Berlin, the day clocks go forward", "Europe/Berlin", 2026, 3, 25, "02:30",
       "2026-03-29 03:00:00"},
      {"Paris, the day after clocks go forward", "Europe/Paris", 2026, 3, 30, "02:30",
       "2026-04-05 02:30:00"},
      {"Berlin, the week after clocks go back", "Europe/Berlin", 2026, 10, 28, "02:30",
       "2026-11-01 02:30:00"},
      {"Santiago, the week after the midnight change", "America/Santiago", 2026, 9, 9, "00:30",
       "2026-09-13 00:30:00"},
      {"Santiago, the day of the midnight change", "America/Santiago", 2026, 9, 2, "00:30",
       "2026-09-06 01:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    useZone(c.zone);
    clk::useVirtual(local(c.y, c.mo, c.d, 12, 0));
    // The off time of 23:59 falls late on the same Sunday, so the on time under test is the next
    // event in every case.
    auto records = settings({program(c.at, "23:59", tokens({"Su"}))});
    auto event = next(records);
    ASSERT_TRUE(event.has_value());
    // A time inside the gap moves to the gap's end and not by the gap's length: 02:30 in Berlin on
    // 29 March becomes 03:00, not 03:30.
    EXPECT_EQ(cal::Calendar(c.zone).format(event->due), c.due);
    plan(records);
    EXPECT_EQ(cal::Calendar(c.zone).format(armed().first), c.due);
  }
}

class ResetTarget : public objc_object {
 public:
  using objc_object::objc_object;
  // Shared by both replacement methods below and set to zero before each version.
  static inline int resets = 0;
};

TEST_F(Schedule, ASwitchingEventResetsTheLockBookkeepingOfTheRunningVersion) {
  registerHost();
  static bool added = false;
  if (!added) {
    added = true;
    objc::addMethod(
        objc_getClass("SBAwayController"), "resetBooleans",
        +[](id, SEL) { ResetTarget::resets += 1; });
    objc::addMethod(
        objc_getClass("SBDeviceLockController"), "resetBooleans",
        +[](id, SEL) { ResetTarget::resets += 100; });
  }
  for (auto [version, expected] :
       {std::pair{"6.1.3", 1}, std::pair{"7.0", 100}, std::pair{"8.1", 100}}) {
    SCOPED_TRACE(version);

    ResetTarget::resets = 0;
    uidevice::setSystemVersion(version);
    clk::useVirtual(local(2026, 1, 5, 6, 0));
    plan(settings({program("07:00", "08:00", tokens({"M"}))}));
    RunLoop::main()->advanceTo(local(2026, 1, 5, 7, 0));
    EXPECT_EQ(ResetTarget::resets, expected);
  }
}

}  // namespace
