// The Gregorian calendar in a time zone (IANA names, the system's time-zone database), with
// weeks starting on Sunday (weekday 1) and the first week of a year being the one that holds
// January 1. Dates are seconds since 1970-01-01T00:00:00Z, as NSDate keeps them.
//
// Local times that occur twice resolve to their first occurrence; local times that do not
// exist (inside a forward daylight-saving gap) resolve forward to the end of the gap.
//
// Components out of their ranges (hour 25, minute 75, month 13, day 0, weekday 8, ...) are
// normalised by carrying into the next larger unit: hour 25 of a day is 01:00 the day after.
// The calendar covers the years 1 to 9999; dates outside are clamped to that range, and a NaN
// date counts as 0. Zones follow the zone files' transitions, which end in 2037.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace cal {

struct DateComponents {
  int year = 0;
  int month = 0;  // 1..12
  int day = 0;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;            // 1 = Sunday .. 7 = Saturday
  int weekOfYear = 0;         // 1..53
  int yearForWeekOfYear = 0;  // the year the week belongs to
};

// The device's time zone, set by the host ("UTC" until then). Safe to use from any thread.
void setSystemTimeZone(const std::string& name);  // throws std::invalid_argument for unknown
std::string systemTimeZone();
bool isKnownTimeZone(const std::string& name);

class Calendar {
 public:
  // Gregorian calendar in the named zone; throws std::invalid_argument for an unknown zone.
  explicit Calendar(const std::string& zone);
  // Gregorian calendar in the current system time zone.
  static Calendar system();
  ~Calendar();
  Calendar(const Calendar&);
  Calendar& operator=(const Calendar&);

  const std::string& zoneName() const;

  // Every component of the local time of `date` (seconds truncated towards the past).
  DateComponents components(double date) const;

  // The date of the given weekday within week `weekOfYear` of `yearForWeekOfYear`, at the
  // given hour, minute and second (the fields year, month and day are ignored).
  double dateFromWeekComponents(const DateComponents& c) const;

  // The date of a local calendar date and time (components carry as described above). With
  // `strict`, a local time that does not exist gives nullopt; otherwise it resolves forward to
  // the end of the gap.
  std::optional<double> dateFromLocal(int year, int month, int day, int hour, int minute,
                                      int second, bool strict = false) const;

  // The same local time of day `days` calendar days later (or earlier), keeping the fraction
  // of a second unless the time falls in a gap (then it is the gap's end exactly). Zero days
  // gives `date` back unchanged (clamped).
  double addingDays(double date, int days) const;

  // "YYYY-MM-DD HH:MM:SS" in local time.
  std::string format(double date) const;

 private:
  struct Impl;
  explicit Calendar(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cal
