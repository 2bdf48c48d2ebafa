/*
 * Checks cal::Calendar on week numbering, local times around offset changes, day arithmetic,
 * out-of-range input, text output and zone names. Most cases sit in tables that a test loops over,
 * with a trace that names the failing row. Expected instants mostly come from utc(), which asks
 * the C library, so that an error in the calendar does not appear on both sides of the comparison.
 * The tests that change the system time zone share state across the process, and their fixture
 * sets it back to UTC after each of them.
 */
#include "platform/foundation/calendar.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Seconds since 1970 of a UTC date and time, from the C library rather than the calendar.
double utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
  // tm counts years from 1900 and months from 0, hence the two subtractions below.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the zone of the machine that runs the
  // tests.
  return static_cast<double>(timegm(&tm));
}

struct YMD {
  int year, month, day;
};

// --- Weeks -------------------------------------------------------------------------------

struct WeekCase {
  YMD date;
  // weekday runs from 1 for Sunday to 7 for Saturday. yearForWeekOfYear can differ from the year
  // of the date: 2026-12-27 lies in week 1 of 2027.
  int weekday, weekOfYear, yearForWeekOfYear;
};

// Weeks start on Sunday; week 1 is the week holding January 1.
const WeekCase kWeeks[] = {
    // 2027 starts on a Friday: its week 1 starts on Sunday 2026-12-27.
    {{2026, 12, 26}, 7, 52, 2026},
    {{2026, 12, 27}, 1, 1, 2027},
    {{2026, 12, 28}, 2, 1, 2027},
    {{2026, 12, 29}, 3, 1, 2027},
    {{2026, 12, 30}, 4, 1, 2027},
    {{2026, 12, 31}, 5, 1, 2027},
    {{2027, 1, 1}, 6, 1, 2027},
    {{2027, 1, 2}, 7, 1, 2027},
    {{2027, 1, 3}, 1, 2, 2027},
    // 2023 starts on a Sunday: no days of 2022 in its week 1, and 2022 has 53 weeks.
    {{2022, 12, 25}, 1, 53, 2022},
    {{2022, 12, 31}, 7, 53, 2022},
    {{2023, 1, 1}, 1, 1, 2023},
    {{2023, 1, 7}, 7, 1, 2023},
    {{2023, 1, 8}, 1, 2, 2023},
    // 2022 starts on a Saturday: its week 1 is Sunday 2021-12-26 to Saturday 2022-01-01.
    {{2021, 12, 25}, 7, 52, 2021},
    {{2021, 12, 26}, 1, 1, 2022},
    {{2022, 1, 1}, 7, 1, 2022},
    {{2022, 1, 2}, 1, 2, 2022},
    // Leap day and a mid-year week.
    {{2024, 2, 29}, 5, 9, 2024},
    {{2026, 7, 15}, 4, 29, 2026},
};

// Runs the table in zones on both sides of UTC, since week fields must follow the local date and
// not the UTC one. At 23:59:59 in New York the UTC date is already the next day.
TEST(CalendarWeeks, ComponentsOfEveryDayAroundYearBoundaries) {
  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    cal::Calendar calendar(zone);
    for (const WeekCase& w : kWeeks) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(w.date.year) + "-" +
                   std::to_string(w.date.month) + "-" + std::to_string(w.date.day));
      // Late in the evening, where a wrong time zone would show as the wrong day.
      double date = *calendar.dateFromLocal(w.date.year, w.date.month, w.date.day, 23, 59, 59);
      cal::DateComponents c = calendar.components(date);
      EXPECT_EQ(c.year, w.date.year);
      EXPECT_EQ(c.month, w.date.month);
      EXPECT_EQ(c.day, w.date.day);
      EXPECT_EQ(c.hour, 23);
      EXPECT_EQ(c.minute, 59);
      EXPECT_EQ(c.second, 59);
      EXPECT_EQ(c.weekday, w.weekday);
      EXPECT_EQ(c.weekOfYear, w.weekOfYear);
      EXPECT_EQ(c.yearForWeekOfYear, w.yearForWeekOfYear);
    }
  }
}

// Goes from week fields back to a date. For each row it asks for all seven weekdays of the week
// and compares them with days counted from that week's Sunday.
TEST(CalendarWeeks, EveryWeekdayOfTheWeekThatHoldsADate) {
  cal::Calendar calendar("Europe/Berlin");
  for (const WeekCase& w : kWeeks) {
    SCOPED_TRACE(std::to_string(w.date.year) + "-" + std::to_string(w.date.month) + "-" +
                 std::to_string(w.date.day));
    double now = *calendar.dateFromLocal(w.date.year, w.date.month, w.date.day, 12, 0, 0);
    // Steps back to the Sunday of the week: 2026-12-31 has weekday 5, so -4 days leads to
    // 2026-12-27.
    double sunday = calendar.addingDays(now, 1 - w.weekday);
    for (int weekday = 1; weekday <= 7; ++weekday) {
      // Starting from the components of now keeps its weekOfYear and yearForWeekOfYear; the lines
      // below replace the weekday and the time of day.
      cal::DateComponents c = calendar.components(now);
      c.weekday = weekday;
      c.hour = 7;
      c.minute = 45;
      c.second = 30;
      c.year = c.month = c.day = 0;  // ignored
      // This date is still at noon, so only its year, month and day serve as the expectation; the
      // time is compared with the values set above.
      cal::DateComponents expected = calendar.components(calendar.addingDays(sunday, weekday - 1));
      cal::DateComponents got = calendar.components(calendar.dateFromWeekComponents(c));
      EXPECT_EQ(got.year, expected.year) << "weekday " << weekday;
      EXPECT_EQ(got.month, expected.month) << "weekday " << weekday;
      EXPECT_EQ(got.day, expected.day) << "weekday " << weekday;
      EXPECT_EQ(got.weekday, weekday);
      EXPECT_EQ(got.hour, 7);
      EXPECT_EQ(got.minute, 45);
      EXPECT_EQ(got.second, 30);
    }
  }
}

TEST(CalendarWeeks, WeekComponentsBuildExactDates) {
  cal::Calendar berlin("Europe/Berlin");
  // Week 1 of 2027, Thursday 2026-12-31 at 08:15 CET.
  cal::DateComponents c;
  c.yearForWeekOfYear = 2027;
  c.weekOfYear = 1;
  c.weekday = 5;
  c.hour = 8;
  c.minute = 15;
  // Berlin is one hour ahead of UTC in winter, so 08:15 local is 07:15 UTC. The week belongs to
  // 2027 although the day is still in 2026.
  EXPECT_EQ(berlin.dateFromWeekComponents(c), utc(2026, 12, 31, 7, 15));
  // A time inside the spring gap resolves to its end.
  c = {};
  c.yearForWeekOfYear = 2026;
  c.weekOfYear = 14;  // Sunday 2026-03-29
  c.weekday = 1;
  c.hour = 2;
  c.minute = 30;
  // 02:30 does not exist on this day. The gap ends at 03:00 CEST, two hours ahead of UTC, which is
  // 01:00 UTC.
  EXPECT_EQ(berlin.dateFromWeekComponents(c), utc(2026, 3, 29, 1, 0));
}

// --- Local time across daylight-saving changes --------------------------------------------

struct LocalCase {
  const char* zone;
  int year, month, day, hour, minute, second;
  // The instant in UTC that a lenient lookup must give. For a time in a gap it is the end of the
  // gap, for a repeated time the first occurrence.
  double expected;
  // True when the clocks skip this local time, so that a strict lookup has no answer. A repeated
  // time does exist and is not marked.
  bool inGap;
};

const LocalCase kLocals[] = {
    // Berlin springs forward at 2026-03-29 01:00Z (02:00 CET -> 03:00 CEST).
    {"Europe/Berlin", 2026, 3, 29, 1, 59, 59, utc(2026, 3, 29, 0, 59, 59), false},
    {"Europe/Berlin", 2026, 3, 29, 2, 0, 0, utc(2026, 3, 29, 1, 0, 0), true},
    {"Europe/Berlin", 2026, 3, 29, 2, 30, 0, utc(2026, 3, 29, 1, 0, 0), true},
    {"Europe/Berlin", 2026, 3, 29, 2, 59, 59, utc(2026, 3, 29, 1, 0, 0), true},
    {"Europe/Berlin", 2026, 3, 29, 3, 0, 0, utc(2026, 3, 29, 1, 0, 0), false},
    // Berlin falls back at 2026-10-25 01:00Z (03:00 CEST -> 02:00 CET): 02:xx happens twice.
    {"Europe/Berlin", 2026, 10, 25, 1, 59, 59, utc(2026, 10, 24, 23, 59, 59), false},
    {"Europe/Berlin", 2026, 10, 25, 2, 0, 0, utc(2026, 10, 25, 0, 0, 0), false},
    {"Europe/Berlin", 2026, 10, 25, 2, 30, 0, utc(2026, 10, 25, 0, 30, 0), false},
    {"Europe/Berlin", 2026, 10, 25, 2, 59, 59, utc(2026, 10, 25, 0, 59, 59), false},
    {"Europe/Berlin", 2026, 10, 25, 3, 0, 0, utc(2026, 10, 25, 2, 0, 0), false},
    // New York springs forward at 2026-03-08 07:00Z (02:00 EST -> 03:00 EDT).
    {"America/New_York", 2026, 3, 8, 1, 59, 59, utc(2026, 3, 8, 6, 59, 59), false},
    {"America/New_York", 2026, 3, 8, 2, 30, 0, utc(2026, 3, 8, 7, 0, 0), true},
    {"America/New_York", 2026, 3, 8, 3, 0, 0, utc(2026, 3, 8, 7, 0, 0), false},
    // New York falls back at 2026-11-01 06:00Z (02:00 EDT -> 01:00 EST): 01:xx happens twice.
    {"America/New_York", 2026, 11, 1, 0, 59, 59, utc(2026, 11, 1, 4, 59, 59), false},
    {"America/New_York", 2026, 11, 1, 1, 30, 0, utc(2026, 11, 1, 5, 30, 0), false},
    {"America/New_York", 2026, 11, 1, 2, 0, 0, utc(2026, 11, 1, 7, 0, 0), false},
    // Far from any change.
    {"America/New_York", 2026, 7, 4, 12, 0, 0, utc(2026, 7, 4, 16, 0, 0), false},
    {"UTC", 2026, 3, 29, 2, 30, 0, utc(2026, 3, 29, 2, 30, 0), false},
};

// Looks up every row twice, first leniently and then with the last argument true, which makes the
// lookup strict. The two differ only for times in a gap.
TEST(CalendarLocalTime, GapsResolveForwardAndRepeatsToTheirFirstOccurrence) {
  for (const LocalCase& l : kLocals) {
    SCOPED_TRACE(std::string(l.zone) + " " + std::to_string(l.month) + "-" + std::to_string(l.day) +
                 " " + std::to_string(l.hour) + ":" + std::to_string(l.minute) + ":" +
                 std::to_string(l.second));
    cal::Calendar calendar(l.zone);
    std::optional<double> lenient =
        calendar.dateFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second);
    // Has to be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(*lenient, l.expected);

    std::optional<double> strict =
        calendar.dateFromLocal(l.year, l.month, l.day, l.hour, l.minute, l.second, true);
    if (l.inGap) {
      EXPECT_FALSE(strict.has_value());
    } else {
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(*strict, l.expected);
      // A time that exists reads back as itself.
      cal::DateComponents c = calendar.components(*strict);
      // Reading back cannot tell the two occurrences of a repeated hour apart, since both show the
      // same fields. The comparison of the instants above is what pins down the first one.
      EXPECT_EQ(c.day, l.day);
      EXPECT_EQ(c.hour, l.hour);
      EXPECT_EQ(c.minute, l.minute);
      EXPECT_EQ(c.second, l.second);
    }
  }
}

// The text carries no offset, so two instants one hour apart give the same string. In Berlin 00:30
// UTC plus two hours and 01:30 UTC plus one hour are both 02:30.
TEST(CalendarLocalTime, BothOccurrencesOfARepeatedHourReadTheSame) {
  cal::Calendar berlin("Europe/Berlin");
  EXPECT_EQ(berlin.format(utc(2026, 10, 25, 0, 30)), "2026-10-25 02:30:00");  // CEST
  EXPECT_EQ(berlin.format(utc(2026, 10, 25, 1, 30)), "2026-10-25 02:30:00");  // CET
  cal::Calendar newYork("America/New_York");
  EXPECT_EQ(newYork.format(utc(2026, 11, 1, 5, 30)), "2026-11-01 01:30:00");  // EDT
  EXPECT_EQ(newYork.format(utc(2026, 11, 1, 6, 30)), "2026-11-01 01:30:00");  // EST
}

// from and expected are instants in UTC, while days counts local calendar days. The distance
// between the two is therefore not always a multiple of 24 hours.
struct AddCase {
  const char* zone;
  double from;
  int days;
  double expected;
  // True when the local time reached by adding the days is skipped by the clocks; the rows that
  // leave it out get false.
  bool inGap = false;
};

// In the first row 07:00 UTC is 08:00 CET, and seven days later 08:00 CEST is 06:00 UTC, so the
// week is only 167 hours long.
const AddCase kAdds[] = {
    // A week across each change keeps 08:00 local.
    {"Europe/Berlin", utc(2026, 3, 25, 7, 0), 7, utc(2026, 4, 1, 6, 0)},
    {"Europe/Berlin", utc(2026, 4, 1, 6, 0), -7, utc(2026, 3, 25, 7, 0)},
    {"Europe/Berlin", utc(2026, 10, 20, 6, 0), 7, utc(2026, 10, 27, 7, 0)},
    {"Europe/Berlin", utc(2026, 10, 27, 7, 0), -7, utc(2026, 10, 20, 6, 0)},
    {"America/New_York", utc(2026, 3, 5, 13, 0), 7, utc(2026, 3, 12, 12, 0)},
    {"America/New_York", utc(2026, 10, 29, 12, 0), 7, utc(2026, 11, 5, 13, 0)},
    {"America/New_York", utc(2026, 11, 5, 13, 0), -7, utc(2026, 10, 29, 12, 0)},
    // Midnight across a change, and a whole year.
    {"Europe/Berlin", utc(2026, 3, 28, 23, 0), 1, utc(2026, 3, 29, 22, 0)},
    {"Europe/Berlin", utc(2026, 1, 15, 11, 0), 365, utc(2027, 1, 15, 11, 0)},
    // 02:30 the day before the spring change lands at the end of the gap.
    {"Europe/Berlin", utc(2026, 3, 28, 1, 30), 1, utc(2026, 3, 29, 1, 0), true},
    {"America/New_York", utc(2026, 3, 7, 7, 30), 1, utc(2026, 3, 8, 7, 0), true},
    // Into a repeated hour: its first occurrence, from either side.
    {"Europe/Berlin", utc(2026, 10, 24, 0, 30), 1, utc(2026, 10, 25, 0, 30)},
    {"Europe/Berlin", utc(2026, 10, 26, 1, 30), -1, utc(2026, 10, 25, 0, 30)},
    // Out of the second occurrence of a repeated hour.
    {"Europe/Berlin", utc(2026, 10, 25, 1, 30), 1, utc(2026, 10, 26, 1, 30)},
    {"America/New_York", utc(2026, 11, 1, 6, 30), 1, utc(2026, 11, 2, 6, 30)},
};

// Adds the days once to a whole second and once to a quarter past it. A quarter is exact in binary
// at these magnitudes, so the results can be compared with EXPECT_EQ and need no tolerance.
TEST(CalendarLocalTime, AddingDaysKeepsTheLocalTimeOfDay) {
  for (const AddCase& a : kAdds) {
    // The start is printed through a UTC calendar, so that the trace shows the same numbers as the
    // table row.
    SCOPED_TRACE(std::string(a.zone) + " " + cal::Calendar("UTC").format(a.from) + "Z " +
                 std::to_string(a.days) + " days");
    cal::Calendar calendar(a.zone);
    EXPECT_EQ(calendar.addingDays(a.from, a.days), a.expected);
    // Fractions of a second come along, except to the end of a gap.
    EXPECT_EQ(calendar.addingDays(a.from + 0.25, a.days), a.expected + (a.inGap ? 0 : 0.25));
  }
}

TEST(CalendarLocalTime, AddingNoDaysGivesTheSameDate) {
  cal::Calendar berlin("Europe/Berlin");
  double secondOccurrence = utc(2026, 10, 25, 1, 30) + 0.5;
  // Adding zero days must not pass through the local time: 02:30 would resolve to its first
  // occurrence, and the result would be an hour too early.
  EXPECT_EQ(berlin.addingDays(secondOccurrence, 0), secondOccurrence);
}

// --- Components out of range --------------------------------------------------------------

struct CarryCase {
  // Both arrays hold year, month, day, hour, minute and second, in the order dateFromLocal takes
  // them.
  int in[6];
  int out[6];
};

// Too large and too small values both carry into the next larger field. 3661 seconds are 1 hour, 1
// minute and 1 second, so 08:00 becomes 09:01:01; month 0 is December of the year before, and
// month -11 is January of that year.
const CarryCase kCarries[] = {
    {{2026, 1, 1, 25, 0, 0}, {2026, 1, 2, 1, 0, 0}},
    {{2026, 1, 1, 8, 75, 0}, {2026, 1, 1, 9, 15, 0}},
    {{2026, 1, 1, 8, 0, 3661}, {2026, 1, 1, 9, 1, 1}},
    {{2026, 12, 31, 24, 0, 0}, {2027, 1, 1, 0, 0, 0}},
    {{2026, 13, 1, 0, 0, 0}, {2027, 1, 1, 0, 0, 0}},
    {{2026, 0, 15, 0, 0, 0}, {2025, 12, 15, 0, 0, 0}},
    {{2026, -11, 1, 0, 0, 0}, {2025, 1, 1, 0, 0, 0}},
    {{2026, 3, 0, 0, 0, 0}, {2026, 2, 28, 0, 0, 0}},
    {{2024, 2, 30, 0, 0, 0}, {2024, 3, 1, 0, 0, 0}},
    {{2026, 1, 1, -1, 0, 0}, {2025, 12, 31, 23, 0, 0}},
    {{2026, 1, 1, 0, -1, 0}, {2025, 12, 31, 23, 59, 0}},
};

// Resolves the out-of-range fields and their normal form in the same calendar and requires the
// same instant from both.
TEST(CalendarOutOfRange, LocalComponentsCarry) {
  cal::Calendar berlin("Europe/Berlin");
  for (const CarryCase& k : kCarries) {
    SCOPED_TRACE(std::to_string(k.in[0]) + "-" + std::to_string(k.in[1]) + "-" +
                 std::to_string(k.in[2]) + " " + std::to_string(k.in[3]) + ":" +
                 std::to_string(k.in[4]) + ":" + std::to_string(k.in[5]));
    EXPECT_EQ(berlin.dateFromLocal(k.in[0], k.in[1], k.in[2], k.in[3], k.in[4], k.in[5]),
              berlin.dateFromLocal(k.out[0], k.out[1], k.out[2], k.out[3], k.out[4], k.out[5]));
  }
}

TEST(CalendarOutOfRange, WeekComponentsCarry) {
  cal::Calendar berlin("Europe/Berlin");
  // Builds a date in one fixed week and returns its local text, so that the expectations below can
  // be read as plain dates. Seconds keep their default.
  auto week = [&](int weekday, int hour, int minute) {
    cal::DateComponents c;
    c.yearForWeekOfYear = 2026;
    c.weekOfYear = 23;  // Sunday 2026-05-31 .. Saturday 2026-06-06
    c.weekday = weekday;
    c.hour = hour;
    c.minute = minute;
    return berlin.format(berlin.dateFromWeekComponents(c));
  };
  EXPECT_EQ(week(2, 8, 0), "2026-06-01 08:00:00");
  EXPECT_EQ(week(2, 25, 0), "2026-06-02 01:00:00");
  EXPECT_EQ(week(2, 8, 75), "2026-06-01 09:15:00");
  EXPECT_EQ(week(7, 24, 0), "2026-06-07 00:00:00");
  // Weekday 8 is the day after Saturday 2026-06-06, the Sunday of the following week. Weekday 0 in
  // the next line is the day before Sunday 2026-05-31.
  EXPECT_EQ(week(8, 8, 0), "2026-06-07 08:00:00");
  EXPECT_EQ(week(0, 8, 0), "2026-05-30 08:00:00");
  // Hour -1 on Sunday 2026-05-31 is 23:00 on the Saturday before it.
  EXPECT_EQ(week(1, -1, 0), "2026-05-30 23:00:00");
}

// Feeds NaN, infinities, huge numbers and the limits of int to the calendar. None of them may fail
// or leave the covered range: NaN counts as the start of 1970, the others end at the nearer limit.
TEST(CalendarOutOfRange, HostileValuesClampToTheCoveredYears) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  cal::Calendar utcCalendar("UTC");
  // The limits lie one day inside the years 1 and 9999. The loop further down requires the local
  // year to stay within those years in zones with an offset too.
  const std::string first = "0001-01-02 00:00:00";
  const std::string last = "9999-12-30 23:59:59";

  EXPECT_EQ(utcCalendar.format(nan), "1970-01-01 00:00:00");
  EXPECT_EQ(utcCalendar.format(inf), last);
  EXPECT_EQ(utcCalendar.format(-inf), first);
  EXPECT_EQ(utcCalendar.format(1e300), last);
  EXPECT_EQ(utcCalendar.format(-1e300), first);
  // The date is already at the limit and the day count is extreme as well, so the sum must stay at
  // the limit and not overflow.
  EXPECT_EQ(utcCalendar.format(utcCalendar.addingDays(1e300, INT_MAX)), last);
  EXPECT_EQ(utcCalendar.format(utcCalendar.addingDays(-1e300, INT_MIN)), first);
  EXPECT_EQ(utcCalendar.format(utcCalendar.addingDays(nan, 1)), "1970-01-02 00:00:00");

  for (const char* zone : {"UTC", "Europe/Berlin", "America/New_York"}) {
    SCOPED_TRACE(zone);
    cal::Calendar calendar(zone);
    for (int v : {INT_MIN, INT_MAX}) {
      cal::DateComponents c;
      // Every field is at the limit of int at once, so carrying from one field to the next has to
      // cope with values that int arithmetic would overflow on.
      c.yearForWeekOfYear = c.weekOfYear = c.weekday = c.hour = c.minute = c.second = v;
      double date = calendar.dateFromWeekComponents(c);
      ASSERT_TRUE(std::isfinite(date));
      // Even a strict lookup must answer here, because fields beyond the range are clamped and not
      // rejected.
      std::optional<double> local = calendar.dateFromLocal(v, v, v, v, v, v, true);
      ASSERT_TRUE(local.has_value());
      // Mixes dates the calendar has produced with raw infinities and NaN, as components and
      // format must both accept either kind.
      for (double d : {date, *local, calendar.addingDays(date, v), inf, -inf, nan}) {
        cal::DateComponents got = calendar.components(d);
        EXPECT_GE(got.year, 1);
        EXPECT_LE(got.year, 9999);
        EXPECT_GE(got.weekOfYear, 1);
        EXPECT_LE(got.weekOfYear, 53);
        // "YYYY-MM-DD HH:MM:SS" has 19 characters, so this fails if a year takes more or fewer
        // than four digits.
        EXPECT_EQ(calendar.format(d).size(), 19u);
      }
    }
  }
}

// --- Formatting ---------------------------------------------------------------------------

TEST(CalendarFormat, LocalDateAndTime) {
  // The same instant appears in several zones: 1e9 is 01:46:40 in UTC, 03:46:40 in Berlin with two
  // hours added, and 21:46:40 of the day before in New York with four taken off. Year 999 shows
  // the padding with a zero.
  struct {
    const char* zone;
    double date;
    const char* text;
  } const cases[] = {
      {"UTC", 0, "1970-01-01 00:00:00"},
      {"UTC", -0.5, "1969-12-31 23:59:59"},  // truncated towards the past
      {"UTC", 1e9 + 0.999, "2001-09-09 01:46:40"},
      {"Europe/Berlin", 1e9, "2001-09-09 03:46:40"},
      {"America/New_York", 1e9, "2001-09-08 21:46:40"},
      {"America/New_York", utc(2027, 1, 1, 4, 59, 59), "2026-12-31 23:59:59"},
      {"Asia/Kolkata", utc(2026, 6, 1), "2026-06-01 05:30:00"},
      {"UTC", utc(999, 3, 4, 5, 6, 7), "0999-03-04 05:06:07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cal::Calendar(c.zone).format(c.date), c.text) << c.zone << " " << c.date;
  }
}

// --- Zones --------------------------------------------------------------------------------

class SystemZoneTest : public ::testing::Test {
 protected:
  // The system zone outlives a test, so it is put back here; the test that follows the system zone
  // begins by expecting UTC.
  void TearDown() override { cal::setSystemTimeZone("UTC"); }
};

// The three ways to hand in a zone name must agree on what is known: the query answers false where
// the constructor and the setter throw.
TEST_F(SystemZoneTest, KnownAndUnknownNames) {
  for (const char* name : {"UTC", "Etc/UTC", "Europe/Berlin", "America/New_York",
                           "America/Argentina/Buenos_Aires", "Asia/Kolkata"}) {
    EXPECT_TRUE(cal::isKnownTimeZone(name)) << name;
    // The name comes back as it was given, so "Etc/UTC" is not shortened to "UTC".
    EXPECT_EQ(cal::Calendar(name).zoneName(), name);
  }
  for (const char* name :
       {"", "Mars/Olympus_Mons", "Europe", "Europe/", "/Europe/Berlin", "../../../etc/passwd",
        "/usr/share/zoneinfo/UTC", "Europe/Berlin/../Paris", " UTC", "UTC\n"}) {
    // The quotes make the empty name and the leading space visible in a failure message.
    SCOPED_TRACE(std::string("\"") + name + "\"");
    EXPECT_FALSE(cal::isKnownTimeZone(name));
    // The braces are needed: with parentheses the statement would declare a variable called name
    // instead of passing it to the constructor.
    EXPECT_THROW(cal::Calendar{name}, std::invalid_argument);
    EXPECT_THROW(cal::setSystemTimeZone(name), std::invalid_argument);
  }
}

TEST_F(SystemZoneTest, SystemCalendarFollowsTheSystemZone) {
  EXPECT_EQ(cal::systemTimeZone(), "UTC");
  EXPECT_EQ(cal::Calendar::system().format(0), "1970-01-01 00:00:00");

  cal::setSystemTimeZone("Europe/Berlin");
  EXPECT_EQ(cal::systemTimeZone(), "Europe/Berlin");
  cal::Calendar berlin = cal::Calendar::system();
  EXPECT_EQ(berlin.zoneName(), "Europe/Berlin");
  // Berlin was one hour ahead of UTC at the start of 1970, so second 0 reads 01:00.
  EXPECT_EQ(berlin.format(0), "1970-01-01 01:00:00");

  // A rejected name leaves the zone as it was.
  EXPECT_THROW(cal::setSystemTimeZone("Nowhere/Special"), std::invalid_argument);
  EXPECT_EQ(cal::systemTimeZone(), "Europe/Berlin");

  // Calendars already made keep their zone.
  cal::setSystemTimeZone("America/New_York");
  // berlin was made before the zone changed and still reads 01:00, while a fresh system calendar
  // in the next line reads 19:00 of the day before, five hours behind UTC.
  EXPECT_EQ(berlin.format(0), "1970-01-01 01:00:00");
  EXPECT_EQ(cal::Calendar::system().format(0), "1969-12-31 19:00:00");
}

// Covers copy construction, assignment from another calendar, assignment from a temporary and
// self-assignment. After each a calendar must keep its own zone, whatever happens to the one it
// was copied from.
TEST(CalendarCopy, CopiesAreIndependent) {
  cal::Calendar a("Europe/Berlin");
  cal::Calendar b(a);
  cal::Calendar c("UTC");
  EXPECT_EQ(b.zoneName(), "Europe/Berlin");
  EXPECT_EQ(b.format(0), "1970-01-01 01:00:00");
  c = a;
  // a gets a new zone after c was assigned from it; if the two shared state, c would now read New
  // York time.
  a = cal::Calendar("America/New_York");
  EXPECT_EQ(c.zoneName(), "Europe/Berlin");
  EXPECT_EQ(c.format(0), "1970-01-01 01:00:00");
  EXPECT_EQ(a.format(0), "1969-12-31 19:00:00");
  // The reference allows a self-assignment without writing c = c, which compilers may warn about.
  const cal::Calendar& same = c;
  c = same;
  EXPECT_EQ(c.zoneName(), "Europe/Berlin");
}

// One thread switches the system zone while three others take calendars from it. A reader may see
// any zone set so far, but never the name of one with the offset of another.
TEST_F(SystemZoneTest, SystemZoneIsSharedSafelyAcrossThreads) {
  constexpr int kRounds = 2000;
  std::thread writer([] {
    for (int i = 0; i < kRounds; ++i) {
      // Even rounds set New York and odd rounds Berlin, so a reader's checks can tell by the hour
      // which zone it got.
      cal::setSystemTimeZone(i % 2 ? "Europe/Berlin" : "America/New_York");
    }
  });
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        // Hour and name are both read from this one calendar. Asking the system twice could give
        // two zones, as the writer may switch in between.
        cal::Calendar calendar = cal::Calendar::system();
        // Positions 11 and 12 of "1970-01-01 01:00:00" hold the hour.
        std::string hour = calendar.format(0).substr(11, 2);
        std::string name = calendar.zoneName();
        if (name == "Europe/Berlin") {
          EXPECT_EQ(hour, "01");
        } else if (name == "America/New_York") {
          EXPECT_EQ(hour, "19");
        } else {
          // UTC is what readers find until the writer's first round has run; any other name is an
          // error.
          EXPECT_EQ(name, "UTC");
        }
        (void)cal::systemTimeZone();
      }
    });
  }
  // All threads must be joined before the test ends: destroying a joinable std::thread terminates
  // the program, and TearDown then sets the zone with no writer left.
  writer.join();
  for (std::thread& r : readers) r.join();
}

}  // namespace
