// What the status row says about kelvaned, from the properties it offers on the session bus
// (kelvaned/status_service.h): occasions and reasons come as the library's words and are told
// in phrases here.
#pragma once

#include <cstdint>
#include <string>

namespace desktop {

struct Status {
  std::string rate{};        // "2G", "3G", "4G", or empty when not known yet
  bool data = true;          // cellular data switched on
  int64_t since = 0;         // when that came in force (Unix seconds), 0 when not known
  std::string occasion{};    // the library's word for why ("lock")
  std::string reason{};      // the guard's word for why the last decision was held ("call")
  std::string nextSwitch{};  // the next planned switch: "on", "off", or empty
  int64_t nextAt = 0;        // and when (Unix seconds)
  std::string modem{};       // the modes on the modem and why
};

// "screen locked" for "lock"; a word it does not know as it is.
std::string occasionPhrase(const std::string& word);
// "a call is under way" for "call"; a word it does not know as it is.
std::string reasonPhrase(const std::string& word);

// "2G, data off since 12:03: screen locked", in the process's local time; a time on another
// day than `now` also names the day ("since 30 Dec 12:03"). What is not known is left out.
std::string statusTitle(const Status& status, int64_t now);
// One line each, what is there of: "Held back: a call is under way", "Next: data on at 07:30",
// "Modem: 3G: lowered by the saver".
std::string statusSubtitle(const Status& status, int64_t now);

}  // namespace desktop
