// The planner: which schedule event comes next.
//
// A schedule record says "switch the radio off at offTime and back on at onTime, on these
// days". The planner takes the stored records, the current time and the calendar of the
// device's zone, and answers the one event that comes first after now: its date, whether it
// is an on or an off event, and the record it belongs to. It arms nothing and keeps nothing;
// the schedule engine (Kelver::setChangeWithDict) tears the old timer down, plans with this,
// and arms the answer.
//
// Every candidate is a stored time of day on a stored weekday of the week that contains now.
// A candidate that is not strictly later than now moves to the same weekday and time of the
// next calendar week, worked out on that week's own day, so it keeps its time of day across a
// daylight-saving change. The earliest candidate wins; of equal ones, the first evaluated
// (record order; within a record the on time before the off time, then the day order).
//
// The hard case, worked. In Europe/Paris the clocks go forward on Sunday 29 March 2026 at
// 02:00, to 03:00. One record holds onTime "02:30" on "Su".
//   - Planned on Wednesday 25 March: this week's Sunday 02:30 does not exist, and the
//     calendar resolves it to the end of the gap, so the event is Sunday 29 March, 03:00.
//   - Planned on Monday 30 March: this week's candidate (Sunday 29 March, 03:00) is past, so
//     it moves to the next week's Sunday, worked out on that day: 5 April, 02:30. Adding
//     7 x 24 hours to this week's candidate instead would give 03:00, off the stored time.
//   - Planned on Wednesday 1 April: 5 April, 02:30, the stored time again.
//
// What reading a record means (readScheduleRecords):
//   - A record that is not a dictionary, or whose days is not a non-empty array, is skipped.
//   - A time that is missing reads as 00:00; one that is not a string skips that event.
//     "HH:MM" reads as written; any other text reads its integer before and after the first
//     ":" (so "7" is 07:00 and "99:99" carries into later hours and days).
//   - A day token names a weekday ("Su" .. "Sa"). A token that names none keeps the weekday
//     the token before it set, or the one left from the record before, or now's weekday for
//     the very first; a token that is not a string is skipped.
//
// Memory: the records are read once into one flat table (a few dozen bytes per record and
// one byte per day), so that planning walks contiguous memory and its time grows in
// proportion to the number of records however many there are.
//
// Threads: none of its own; the functions touch only their arguments (and, for the reader,
// the log). The engine calls them on the main thread.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/foundation/calendar.h"
#include "platform/foundation/values.h"

namespace klv {

// The stored schedule records in the planner's layout.
struct ScheduleRecords {
  struct Record {
    uint32_t index = 0;     // the record's index in the stored programs array
    uint32_t firstDay = 0;  // its first weekday in `weekdays`
    uint32_t dayCount = 0;  // how many follow (at least one)
    int32_t onHour = 0, onMinute = 0;
    int32_t offHour = 0, offMinute = 0;
    bool onReadable = true;   // false: the on time is not a string, no on event
    bool offReadable = true;  // false: the off time is not a string, no off event
  };
  std::vector<Record> records;
  // The weekday of each string token of each record, in order: 1 (Sunday) .. 7, 0 for a
  // token that names no day.
  std::vector<int8_t> weekdays;
};

// Reads the stored programs array (nullptr reads as none). Logs "Day not found" once for
// each token that names no day of a record whose on time is readable, as planning always
// has; nothing else.
ScheduleRecords readScheduleRecords(const NSArray* programs);

// The next event.
struct PlannedEvent {
  double due = 0;      // its date, strictly later than now
  bool on = false;     // true for an onTime event, false for an offTime event
  uint32_t index = 0;  // the record's index in the stored programs array
};

// The first event strictly after `now`; nothing when no record yields one (no records,
// no readable times, or nothing before the distant future).
std::optional<PlannedEvent> planNextEvent(const ScheduleRecords& records, double now,
                                          const cal::Calendar& calendar);

}  // namespace klv
