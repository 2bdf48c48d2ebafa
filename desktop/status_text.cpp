#include "desktop/status_text.h"

#include <ctime>

namespace desktop {

namespace {

// "12:03" today, "30 Dec 12:03" on another day.
std::string when(int64_t at, int64_t now) {
  const std::time_t t = static_cast<std::time_t>(at), n = static_cast<std::time_t>(now);
  std::tm local{}, today{};
  localtime_r(&t, &local);
  localtime_r(&n, &today);
  const bool sameDay = local.tm_year == today.tm_year && local.tm_yday == today.tm_yday;
  char text[32];
  std::strftime(text, sizeof text, sameDay ? "%H:%M" : "%d %b %H:%M", &local);
  return text[0] == '0' && !sameDay ? text + 1 : text;
}

}  // namespace

std::string statusTitle(const Status& s, int64_t now) {
  std::string out = s.rate.empty() ? "" : s.rate + ", ";
  out += s.data ? "data on" : "data off";
  if (s.since > 0) out += " since " + when(s.since, now);
  if (!s.occasion.empty()) out += ": " + s.occasion;
  return out;
}

std::string statusSubtitle(const Status& s, int64_t now) {
  if (s.nextAction.empty() || s.nextAt <= 0) return "";
  return "Next: " + s.nextAction + " at " + when(s.nextAt, now);
}

}  // namespace desktop
