// What the status row says about kelvaned, from the properties it offers on the session bus.
#pragma once

#include <cstdint>
#include <string>

namespace desktop {

struct Status {
  std::string rate{};        // "2G", "3G", "4G", or empty when not known yet
  bool data = true;          // cellular data switched on
  int64_t since = 0;         // when that came in force (Unix seconds), 0 when not known
  std::string occasion{};    // why, as the saver's record names it ("screen locked")
  std::string nextAction{};  // the next planned switch ("data on"), or empty
  int64_t nextAt = 0;        // and when (Unix seconds)
};

// "2G, data off since 12:03: screen locked", in the process's local time; a time on another
// day than `now` also names the day ("since 30 Dec 12:03"). What is not known is left out.
std::string statusTitle(const Status& status, int64_t now);
// "Next: data on at 07:30", or empty when nothing is planned.
std::string statusSubtitle(const Status& status, int64_t now);

}  // namespace desktop
