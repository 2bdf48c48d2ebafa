#include "platform/foundation/calendar.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace cal {
namespace {

using std::chrono::seconds;
using Days = date::days;

constexpr std::int64_t kSecondsPerDay = 86400;

constexpr std::int64_t secondsOf(date::year_month_day ymd) {
  return date::sys_days{ymd}.time_since_epoch().count() * kSecondsPerDay;
}

// Dates and local times stay a day inside the years 1..9999, so that moving between UTC and
// local time never leaves the range either.
constexpr std::int64_t kMinSeconds = secondsOf(date::year{1} / date::January / 2);
constexpr std::int64_t kMaxSeconds = secondsOf(date::year{9999} / date::December / 31) - 1;

std::int64_t clampSeconds(std::int64_t s) {
  return std::clamp(s, kMinSeconds, kMaxSeconds);
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// A date as whole seconds, truncated towards the past and clamped to the covered range.
date::sys_seconds wholeSeconds(double date) {
  if (std::isnan(date)) return date::sys_seconds{};
  double clamped = std::clamp(std::floor(date), static_cast<double>(kMinSeconds),
                              static_cast<double>(kMaxSeconds));
  return date::sys_seconds{seconds{static_cast<std::int64_t>(clamped)}};
}

double toDouble(date::sys_seconds s) {
  return static_cast<double>(s.time_since_epoch().count());
}

// The zone of a name, or nullptr for UTC when the zone database cannot be read. Throws
// std::invalid_argument for a name the database does not hold.
const date::time_zone* lookupZone(const std::string& name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    if (name == "UTC" || name == "Etc/UTC") return nullptr;
    throw std::invalid_argument("unknown time zone: \"" + name + "\"");
  }
}

date::local_seconds toLocal(const date::time_zone* tz, date::sys_seconds s) {
  return tz ? tz->to_local(s) : date::local_seconds{s.time_since_epoch()};
}

struct Resolved {
  date::sys_seconds when;
  bool inGap = false;
};

// A local time as a date: the first occurrence of a repeated time, the end of the gap for a
// time that does not exist.
Resolved resolve(const date::time_zone* tz, std::int64_t localSeconds) {
  date::local_seconds local{seconds{clampSeconds(localSeconds)}};
  if (!tz) return {date::sys_seconds{local.time_since_epoch()}};
  date::local_info info = tz->get_info(local);
  Resolved r;
  switch (info.result) {
    case date::local_info::unique:
    case date::local_info::ambiguous:
      r.when = date::sys_seconds{local.time_since_epoch() - info.first.offset};
      break;
    case date::local_info::nonexistent:
      r.when = info.second.begin;
      r.inGap = true;
      break;
  }
  r.when = date::sys_seconds{seconds{clampSeconds(r.when.time_since_epoch().count())}};
  return r;
}

// Seconds of a local date and time, each component carried into the next larger unit.
std::int64_t localSecondsOf(std::int64_t year, std::int64_t month, std::int64_t day,
                            std::int64_t hour, std::int64_t minute, std::int64_t second) {
  std::int64_t months = month - 1;
  year += floorDiv(months, 12);
  months -= floorDiv(months, 12) * 12;
  // Years beyond the range land outside it and get clamped by the caller.
  year = std::clamp<std::int64_t>(year, 0, 10000);
  date::year_month_day first{date::year{static_cast<int>(year)},
                             date::month{static_cast<unsigned>(months + 1)}, date::day{1}};
  return secondsOf(first) + (day - 1) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
}

// The Sunday that starts week 1 of a year: the one on or before January 1.
date::sys_days firstWeekStart(date::year year) {
  date::sys_days jan1{year / date::January / 1};
  return jan1 - Days{date::weekday{jan1}.c_encoding()};
}

struct SystemZone {
  std::shared_mutex mutex;
  std::string name = "UTC";
  const date::time_zone* tz = lookupZone("UTC");
};

SystemZone& systemZone() {
  static SystemZone* zone = new SystemZone;  // lives for the whole process
  return *zone;
}

}  // namespace

struct Calendar::Impl {
  std::string name;
  const date::time_zone* tz;  // nullptr: UTC without a zone database
};

void setSystemTimeZone(const std::string& name) {
  const date::time_zone* tz = lookupZone(name);
  SystemZone& zone = systemZone();
  std::unique_lock lock(zone.mutex);
  zone.name = name;
  zone.tz = tz;
}

std::string systemTimeZone() {
  SystemZone& zone = systemZone();
  std::shared_lock lock(zone.mutex);
  return zone.name;
}

bool isKnownTimeZone(const std::string& name) {
  try {
    lookupZone(name);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

Calendar::Calendar(const std::string& zone)
    : impl_(std::make_unique<Impl>(Impl{zone, lookupZone(zone)})) {}

Calendar::Calendar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Calendar Calendar::system() {
  SystemZone& zone = systemZone();
  std::shared_lock lock(zone.mutex);
  return Calendar(std::make_unique<Impl>(Impl{zone.name, zone.tz}));
}

Calendar::~Calendar() = default;

Calendar::Calendar(const Calendar& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}

Calendar& Calendar::operator=(const Calendar& other) {
  if (this != &other) *impl_ = *other.impl_;
  return *this;
}

const std::string& Calendar::zoneName() const {
  return impl_->name;
}

DateComponents Calendar::components(double date) const {
  date::local_seconds local = toLocal(impl_->tz, wholeSeconds(date));
  date::local_days day = date::floor<Days>(local);
  date::year_month_day ymd{day};
  date::hh_mm_ss<seconds> time{local - day};

  DateComponents c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(time.hours().count());
  c.minute = static_cast<int>(time.minutes().count());
  c.second = static_cast<int>(time.seconds().count());

  unsigned fromSunday = date::weekday{day}.c_encoding();
  c.weekday = static_cast<int>(fromSunday) + 1;
  // A week belongs to the year its Saturday falls in: the week holding January 1 is that
  // year's first, even when it starts in December.
  date::sys_days weekStart{day.time_since_epoch() - Days{fromSunday}};
  date::year weekYear = date::year_month_day{weekStart + Days{6}}.year();
  c.yearForWeekOfYear = static_cast<int>(weekYear);
  c.weekOfYear = static_cast<int>((weekStart - firstWeekStart(weekYear)).count() / 7) + 1;
  return c;
}

double Calendar::dateFromWeekComponents(const DateComponents& c) const {
  std::int64_t year = std::clamp<std::int64_t>(c.yearForWeekOfYear, 0, 10000);
  std::int64_t day = firstWeekStart(date::year{static_cast<int>(year)}).time_since_epoch().count() +
                     (static_cast<std::int64_t>(c.weekOfYear) - 1) * 7 +
                     (static_cast<std::int64_t>(c.weekday) - 1);
  std::int64_t local = day * kSecondsPerDay + static_cast<std::int64_t>(c.hour) * 3600 +
                       static_cast<std::int64_t>(c.minute) * 60 + c.second;
  return toDouble(resolve(impl_->tz, local).when);
}

std::optional<double> Calendar::dateFromLocal(int year, int month, int day, int hour, int minute,
                                              int second, bool strict) const {
  Resolved r = resolve(impl_->tz, localSecondsOf(year, month, day, hour, minute, second));
  if (strict && r.inGap) return std::nullopt;
  return toDouble(r.when);
}

double Calendar::addingDays(double date, int days) const {
  date::sys_seconds whole = wholeSeconds(date);
  double fraction = date - toDouble(whole);
  if (!(fraction >= 0.0 && fraction < 1.0)) fraction = 0.0;  // NaN or clamped
  if (days == 0) return toDouble(whole) + fraction;
  date::local_seconds local = toLocal(impl_->tz, whole);
  Resolved r = resolve(impl_->tz, local.time_since_epoch().count() +
                                      static_cast<std::int64_t>(days) * kSecondsPerDay);
  // A time moved into a gap lands on the gap's end exactly.
  return toDouble(r.when) + (r.inGap ? 0.0 : fraction);
}

std::string Calendar::format(double date) const {
  DateComponents c = components(date);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return text;
}

}  // namespace cal
