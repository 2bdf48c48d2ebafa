// What the status row of kelvane-settings says about kelvaned.
#include "desktop/status_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// 2026-12-30 12:03:00 UTC, a Wednesday.
constexpr int64_t kNoon = 1798632180;

class StatusText : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_)
      setenv("TZ", saved_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::string saved_;
  bool hadTz_ = false;
};

TEST_F(StatusText, TitleTellsWhatIsInForceSinceWhenAndWhy) {
  struct Case {
    const char* name;
    desktop::Status status;
    int64_t now;
    const char* title;
  };
  const Case cases[] = {
      {.name = "locked today",
       .status = {.rate = "2G", .data = false, .since = kNoon, .occasion = "lock"},
       .now = kNoon + 3600,
       .title = "2G, data off since 12:03: screen locked"},
      {.name = "since another day names the day",
       .status = {.rate = "4G", .data = true, .since = kNoon - 86400, .occasion = "unlock"},
       .now = kNoon,
       .title = "4G, data on since 29 Dec 12:03: screen unlocked"},
      {.name = "nothing changed yet",
       .status = {.rate = "4G", .data = true},
       .now = kNoon,
       .title = "4G, data on"},
      {.name = "rate not known, a word from a newer library",
       .status = {.rate = "", .data = false, .since = kNoon, .occasion = "moon-rise"},
       .now = kNoon,
       .title = "data off since 12:03: moon-rise"},
      {.name = "a switch outside any decision",
       .status = {.rate = "3G", .data = true, .since = kNoon, .occasion = "none"},
       .now = kNoon,
       .title = "3G, data on since 12:03"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop::statusTitle(c.status, c.now), c.title) << c.name;
  }
}

TEST_F(StatusText, SubtitleTellsWhatHoldsWhatComesNextAndTheModem) {
  desktop::Status s{.rate = "2G",
                    .data = false,
                    .reason = "call",
                    .nextSwitch = "on",
                    .nextAt = kNoon,
                    .modem = "2G: lowered by the saver"};
  EXPECT_EQ(desktop::statusSubtitle(s, kNoon - 60),
            "Held back: a call is under way\nNext: data on at 12:03\n"
            "Modem: 2G: lowered by the saver");
  // A lock on the charger lowered nothing.
  EXPECT_EQ(desktop::statusSubtitle({.reason = "charging"}, kNoon),
            "Held back: the phone is charging");
  s = {.nextSwitch = "off", .nextAt = kNoon};
  EXPECT_EQ(desktop::statusSubtitle(s, kNoon - 86400), "Next: data off at 30 Dec 12:03");
  // Nothing planned, or a plan the row cannot read, says nothing.
  for (desktop::Status none : {desktop::Status{.nextSwitch = "on", .nextAt = 0},
                               desktop::Status{.nextSwitch = "", .nextAt = kNoon},
                               desktop::Status{.nextSwitch = "sideways", .nextAt = kNoon}}) {
    EXPECT_EQ(desktop::statusSubtitle(none, kNoon), "");
  }
}

}  // namespace
