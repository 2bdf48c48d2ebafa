#include "desktop/status_text.h"

#include <ctime>

#include "common/reasons.h"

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

std::string occasionPhrase(const std::string& word) {
  using O = kelvane::why::Occasion;
  switch (kelvane::why::occasionOf(word).value_or(O::None)) {
    case O::None:
      return word == "none" ? "" : word;
    case O::Lock:
      return "screen locked";
    case O::Unlock:
      return "screen unlocked";
    case O::WiFiReached:
      return "on Wi-Fi";
    case O::WiFiLost:
      return "Wi-Fi lost";
    case O::WiFiOff:
      return "Wi-Fi switched off";
    case O::ForcedRaise:
      return "raised again after a refused restore";
    case O::Schedule:
      return "schedule";
    case O::ScheduleRemoved:
      return "schedule removed";
    case O::HostStops:
      return "kelvaned stopping";
  }
  return word;
}

std::string reasonPhrase(const std::string& word) {
  using R = kelvane::why::Reason;
  switch (kelvane::why::reasonOf(word).value_or(R::None)) {
    case R::None:
      return word == "none" ? "" : word;
    case R::MyWi:
      return "another tethering app shares the connection";
    case R::Call:
      return "a call is under way";
    case R::Tethering:
      return "the phone shares its connection";
    case R::Downloads:
      return "downloads are running";
    case R::App:
      return "a marked application is open";
    case R::Airplane:
      return "airplane mode is on";
    case R::FaceTime:
      return "a FaceTime audio call is under way";
    case R::Charging:
      return "the phone is charging";
  }
  return word;
}

std::string statusTitle(const Status& s, int64_t now) {
  std::string out = s.rate.empty() ? "" : s.rate + ", ";
  out += s.data ? "data on" : "data off";
  if (s.since > 0) out += " since " + when(s.since, now);
  if (const std::string why = occasionPhrase(s.occasion); !why.empty()) out += ": " + why;
  return out;
}

std::string statusSubtitle(const Status& s, int64_t now) {
  std::string out;
  auto line = [&out](const std::string& text) { out += (out.empty() ? "" : "\n") + text; };
  if (const std::string held = reasonPhrase(s.reason); !held.empty()) line("Held back: " + held);
  if ((s.nextSwitch == "on" || s.nextSwitch == "off") && s.nextAt > 0)
    line("Next: data " + s.nextSwitch + " at " + when(s.nextAt, now));
  if (!s.modem.empty()) line("Modem: " + s.modem);
  return out;
}

}  // namespace desktop
