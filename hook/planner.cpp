// The planner: reading the stored records into a flat table, and the earliest next event.
#include "hook/planner.h"

#include <cmath>
#include <string_view>

#include "common/keys.h"
#include "platform/foundation/system.h"

namespace klv {
namespace {

// Hour and minute of a time text "HH:MM": each piece's integer value; a missing piece reads
// as 0.
void splitTime(std::string_view text, int& hour, int& minute) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() == 5 && text[2] == ':' && digit(text[0]) && digit(text[1]) && digit(text[3]) &&
      digit(text[4])) {
    // The form the settings write; the general rule below reads it the same way.
    hour = (text[0] - '0') * 10 + (text[1] - '0');
    minute = (text[3] - '0') * 10 + (text[4] - '0');
    return;
  }
  size_t colon = text.find(':');
  hour = NSString::intValueOf(text.substr(0, colon));
  minute = colon == std::string_view::npos ? 0 : NSString::intValueOf(text.substr(colon + 1));
}

// The values of a schedule record's keys, found with one descent and a short walk: the keys
// sort as days < offTime < onTime, so they follow each other among the entries.
struct RecordFields {
  id days = nullptr;
  id onTime = nullptr;
  id offTime = nullptr;
};

constexpr std::string_view kDaysKey = kelvane::kDays;
constexpr std::string_view kOffTimeKey = kelvane::kOffTime;
constexpr std::string_view kOnTimeKey = kelvane::kOnTime;
static_assert(kDaysKey < kOffTimeKey && kOffTimeKey < kOnTimeKey);

RecordFields fieldsOf(const NSDictionary& record) {
  RecordFields f;
  const auto& entries = record.entries();
  for (auto it = entries.lower_bound(kDaysKey); it != entries.end(); ++it) {
    const std::string_view key = it->first;
    if (key == kDaysKey) {
      f.days = it->second.get();
    } else if (key == kOffTimeKey) {
      f.offTime = it->second.get();
    } else if (key == kOnTimeKey) {
      f.onTime = it->second.get();
      break;
    } else if (key > kOnTimeKey) {
      break;
    }
  }
  return f;
}

// Candidates already worked out in one planning run, by weekday, hour and minute: records
// tend to share their times, and each candidate costs two time-zone conversions. The weekday
// varies fastest in the slot order, so the days of one time lie within a line or two.
class CandidateCache {
 public:
  template <class Compute>
  double get(const cal::DateComponents& c, Compute compute) {
    const bool usual = c.weekday >= 1 && c.weekday <= 7 && c.hour >= 0 && c.hour < 24 &&
                       c.minute >= 0 && c.minute < 60;
    if (!usual) return compute();  // out-of-range values carry; not worth keeping
    double& slot = slots_[static_cast<size_t>((c.hour * 60 + c.minute) * 7 + c.weekday - 1)];
    if (std::isnan(slot)) slot = compute();
    return slot;
  }

 private:
  std::vector<double> slots_ = std::vector<double>(7 * 24 * 60, std::nan(""));
};

}  // namespace

ScheduleRecords readScheduleRecords(const NSArray* programs) {
  ScheduleRecords out;
  if (!programs) return out;
  out.records.reserve(programs->count());
  uint32_t index = 0;
  for (const auto& item : programs->items()) {
    const uint32_t here = index++;
    auto* record = objc::as<NSDictionary>(item.get());
    if (!record) continue;
    const RecordFields fields = fieldsOf(*record);
    auto* days = objc::as<NSArray>(fields.days);
    if (!days || days->count() == 0) continue;
    ScheduleRecords::Record r;
    r.index = here;
    r.firstDay = static_cast<uint32_t>(out.weekdays.size());
    for (const auto& tokenValue : days->items()) {
      auto* token = objc::as<NSString>(tokenValue.get());
      if (!token) continue;  // not a string: skipped, it sets no weekday
      out.weekdays.push_back(
          static_cast<int8_t>(kelvane::weekdayOfToken(token->str()).value_or(0)));
    }
    r.dayCount = static_cast<uint32_t>(out.weekdays.size()) - r.firstDay;
    auto readTime = [](id value, bool& readable, int32_t& hour, int32_t& minute) {
      auto* text = objc::as<NSString>(value);
      readable = !value || text;  // a time that is not a string cannot be read
      int h = 0, m = 0;
      if (readable) splitTime(text ? std::string_view(text->str()) : std::string_view(), h, m);
      hour = h;
      minute = m;
    };
    readTime(fields.onTime, r.onReadable, r.onHour, r.onMinute);
    readTime(fields.offTime, r.offReadable, r.offHour, r.offMinute);
    if (r.onReadable) {
      for (uint32_t d = 0; d < r.dayCount; ++d) {
        if (out.weekdays[r.firstDay + d] == 0) NSLog("Day not found");
      }
    }
    // A record whose tokens are none of them strings still counts: it has days, and its
    // passes set the time of day.
    out.records.push_back(r);
  }
  return out;
}

std::optional<PlannedEvent> planNextEvent(const ScheduleRecords& records, double now,
                                          const cal::Calendar& calendar) {
  if (records.records.empty()) return std::nullopt;
  double best = NSDate::kDistantFuture;
  std::optional<PlannedEvent> event;
  // The working components: the week that contains now. Each step changes only hour, minute
  // and weekday; a weekday set by one token stays for the tokens after it.
  cal::DateComponents working = calendar.components(now);
  working.second = 0;

  CandidateCache cache;
  const int8_t* weekdays = records.weekdays.data();
  for (const ScheduleRecords::Record& r : records.records) {
    for (const bool onPass : {true, false}) {
      if (!(onPass ? r.onReadable : r.offReadable)) continue;
      working.hour = onPass ? r.onHour : r.offHour;
      working.minute = onPass ? r.onMinute : r.offMinute;
      for (uint32_t d = 0; d < r.dayCount; ++d) {
        if (const int weekday = weekdays[r.firstDay + d]; weekday > 0) working.weekday = weekday;
        double candidate = cache.get(working, [&] {
          double c = calendar.dateFromWeekComponents(working);
          if (c > now) return c;
          // Not in the future: the same weekday and stored time of the next calendar week,
          // worked out on that day, so that neither a daylight-saving change in between nor
          // this week's time falling into a gap moves it off its time of day.
          cal::DateComponents next = working;
          next.weekOfYear += 1;
          return calendar.dateFromWeekComponents(next);
        });
        if (candidate > now && candidate < best) {
          best = candidate;
          event = PlannedEvent{.due = candidate, .on = onPass, .index = r.index};
        }
      }
    }
  }
  // Every candidate lies within about a week, so the earliest is returned whatever its
  // distance: an event several days ahead must still fire without another settings load.
  if (!event || !(event->due > now) || event->due >= NSDate::kDistantFuture) return std::nullopt;
  return event;
}

}  // namespace klv
