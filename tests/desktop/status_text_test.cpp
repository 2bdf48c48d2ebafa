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
       .status = {.rate = "2G", .data = false, .since = kNoon, .occasion = "screen locked"},
       .now = kNoon + 3600,
       .title = "2G, data off since 12:03: screen locked"},
      {.name = "since another day names the day",
       .status = {.rate = "4G", .data = true, .since = kNoon - 86400, .occasion = "unlock"},
       .now = kNoon,
       .title = "4G, data on since 29 Dec 12:03: unlock"},
      {.name = "nothing changed yet",
       .status = {.rate = "4G", .data = true},
       .now = kNoon,
       .title = "4G, data on"},
      {.name = "rate not known",
       .status = {.rate = "", .data = false, .since = kNoon, .occasion = "schedule"},
       .now = kNoon,
       .title = "data off since 12:03: schedule"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop::statusTitle(c.status, c.now), c.title) << c.name;
  }
}

TEST_F(StatusText, SubtitleTellsTheNextPlannedSwitchOnly) {
  desktop::Status s{.rate = "2G", .data = false, .nextAction = "data on", .nextAt = kNoon};
  EXPECT_EQ(desktop::statusSubtitle(s, kNoon - 60), "Next: data on at 12:03");
  EXPECT_EQ(desktop::statusSubtitle(s, kNoon - 86400), "Next: data on at 30 Dec 12:03");
  s.nextAt = 0;
  EXPECT_EQ(desktop::statusSubtitle(s, kNoon), "");
  s = {.nextAction = "", .nextAt = kNoon};
  EXPECT_EQ(desktop::statusSubtitle(s, kNoon), "");
}

}  // namespace
