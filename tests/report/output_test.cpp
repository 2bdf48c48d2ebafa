// What a run prints and writes besides its timeline: the summary lines, the JSON Lines
// timeline and the HTML page (its structure; tests/report/html_in_chromium.sh renders it).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/foundation/calendar.h"
#include "sim/springboard/json_timeline.h"
#include "sim/springboard/report_html.h"
#include "sim/springboard/summary.h"

namespace {

// Starting at noon makes a 36-hour run end exactly at a midnight, so the record covers two
// calendar days. The HTML test counts its rows on that.
constexpr double kStart = 1767614400;  // 2026-01-05 12:00:00 UTC, a Monday

// A record of one locked hour and a day and a half after it, on and off Wi-Fi.
void dayAndAHalf(sim::RunRecord& r) {
  cal::setSystemTimeZone("UTC");
  r.begin(kStart, sim::PhoneState{});
  r.line(kStart, "event", "lock");
  r.trace(kStart + 5, "kelvane-why switch data-off occasion=lock after=5");
  r.line(kStart + 5, "radio", "data on -> off");
  r.trace(kStart + 5, "kelvane-why switch rate-down occasion=lock after=5");
  r.line(kStart + 5, "radio", "max 4G -> 2G");
  auto held = r.trace(kStart + 600,
                      "kelvane-why held occasion=unlock reason=app app=<b>x</b> "
                      "then=revertKelver in=300");
  r.line(kStart + 600, "held", *held);
  r.line(kStart + 3600, "event", "unlock");
  r.trace(kStart + 3600, "kelvane-why switch rate-up occasion=unlock");
  r.line(kStart + 3600, "radio", "max 2G -> 4G");
  r.line(kStart + 3600, "radio", "data off -> on");  // no text explains this one
  r.line(kStart + 7200, "event", "wifi join");
  r.trace(kStart + 7200, "kelvane-why skipped occasion=wifi-reached reason=charging");
  r.line(kStart + 7200, "skipped", "Wi-Fi reached: charging");
  r.end(kStart + 36 * 3600);
}

TEST(Summary, LinesInTheirOrder) {
  sim::RunRecord r(true);
  dayAndAHalf(r);
  sim::SummaryFacts facts;
  facts.name = "day.scn";
  facts.passed = 3;
  facts.failed = 2;
  facts.failures = {"day.scn:7: expect FAILED radio max=2G: max=4G data=on",
                    "day.scn:9: expect FAILED log \"x\": 0 matching lines"};
  facts.disruption = {.inUseLoweredSeconds = 600, .technologyChanges = 3, .retries = 1};
  EXPECT_EQ(sim::summaryLines(r, facts),
            (std::vector<std::string>{
                "summary run: day.scn, 2026-01-05 12:00:00 to 2026-01-07 00:00:00 (1d12h)",
                "summary radio: 4G data on 1d11h5s (97.2%); 2G data off 59m55s (2.8%)",
                "summary wifi: on Wi-Fi with internet 1d10h (94.4%)",
                "summary switches: 3 (2 lock after 5 s; 1 unlock)",
                "summary held: 1 (1 marked app <b>x</b>)",
                "summary expectations: 3 passed, 2 failed at day.scn:7, day.scn:9",
                "summary disruption: in use (unlocked, off Wi-Fi) with data off or the rate "
                "lowered 10m (0.5%); 3 changes of technology; 1 held decision tried again",
            }));

  // With the estimate, the model comes first and the estimate last.
  std::string error;
  auto profile = sim::loadPowerProfile("lte-2012", &error);
  ASSERT_TRUE(profile) << error;
  facts.failed = 0;
  facts.failures.clear();
  facts.profile = &*profile;
  facts.with = sim::Energy{.pagingMj = 3600, .burstsMj = 7200};
  facts.without = sim::Energy{.pagingMj = 36000};
  std::vector<std::string> lines = sim::summaryLines(r, facts);
  facts.limit = sim::Energy{.pagingMj = 1800};  // the limit saves 9.50 mWh
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[0].rfind("summary model: cellular radio only (the phone's base power taken out), "
                           "profile lte-2012: idle paging by the technology in force; 12 "
                           "background bursts an hour",
                           0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("2G figures assumed"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[6], "summary expectations: 3 passed, none failed");
  EXPECT_EQ(lines[8],
            "summary energy: estimate under profile lte-2012: with Kelvane 3.00 mWh, without "
            "10.0 mWh, saving 7.00 mWh (70.0% of the cellular radio's energy); 0.2% of a 3515 "
            "mWh battery (950 mAh at 3.7 V, the battery of the phone aalborg measured)");
  EXPECT_EQ(
      lines[9].rfind("summary energy parts: with Kelvane paging 1.00 mWh, 0 bursts 2.00 mWh", 0),
      0u)
      << lines[9];
  // The saving by part: the bursts cost more with Kelvane here, so idle paging is more than all.
  EXPECT_EQ(lines[10],
            "summary energy shares: of the saving, idle paging 128.6%, bursts -28.6%, calls 0.0%, "
            "downloads 0.0%, changes of technology 0.0%");
  EXPECT_EQ(
      lines[11].rfind("summary energy ranges: background bursts 4 to 30 an hour (assumed); ", 0),
      0u)
      << lines[11];
  // The limit, from the run without Kelvane: 10.0 - 0.5 mWh.
  lines = sim::summaryLines(r, facts);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[9], "summary limit: saves 7.00 mWh of the 9.50 mWh the limit would save (73.7%)");
  facts.limit.reset();

  // The corners of the ranges give the saving's range, the least favourable end first.
  facts.withCorners = {sim::Energy{.pagingMj = 3600}, sim::Energy{.pagingMj = 3600}};
  facts.withoutCorners = {sim::Energy{.pagingMj = 7200}, sim::Energy{.pagingMj = 72000}};
  lines = sim::summaryLines(r, facts);
  EXPECT_NE(lines[8].find("saving 7.00 mWh (70.0% of the cellular radio's energy); 1.00 mWh to "
                          "19.0 mWh across the inputs' ranges; "),
            std::string::npos)
      << lines[8];
  facts.withCorners.clear();
  facts.withoutCorners.clear();

  facts.without.reset();
  facts.energyProblem = "the run without Kelvane did not finish";
  lines = sim::summaryLines(r, facts);
  EXPECT_EQ(lines.back(),
            "summary energy: estimate under profile lte-2012: not made (the run without Kelvane "
            "did not finish)");
}

TEST(Summary, Numbers) {
  const struct {
    double mwh;
    // Three significant digits, but whole digits are not rounded away: 1234.6 becomes 1235, not
    // 1230. Zero is written bare.
    const char* text;
  } cases[] = {{0, "0 mWh"},          {0.01234, "0.0123 mWh"}, {0.5, "0.500 mWh"},
               {3.14159, "3.14 mWh"}, {12.34, "12.3 mWh"},     {1234.6, "1235 mWh"}};
  for (const auto& c : cases) EXPECT_EQ(sim::mwhText(c.mwh), c.text);
  EXPECT_EQ(sim::percentText(1, 3), "33.3%");
  // A run of no length has a total of zero; the share is then given as zero and the division
  // avoided.
  EXPECT_EQ(sim::percentText(1, 0), "0.0%");
  EXPECT_EQ(sim::durationText(0), "0s");
  // 90,061 is 86,400 + 3,600 + 60 + 1, one of each unit. Units that are zero are left out
  // elsewhere, as in 1d12h, except that a length of zero still needs its 0s.
  EXPECT_EQ(sim::durationText(90061), "1d1h1m1s");
}

TEST(JsonTimeline, OneObjectPerLine) {
  auto lock = sim::parseWhy("kelvane-why switch rate-down occasion=lock after=10");
  auto held = sim::parseWhy("kelvane-why held occasion=lock reason=call then=kelvIt in=300");
  const struct {
    const char* kind;
    const char* text;
    std::optional<sim::Why> why;
    const char* fields;
    const char* reason;
  } cases[] = {
      {"radio", "max 4G -> 2G (lock after 10 s)", lock,
       R"({"from":"4G","setting":"max","to":"2G"})",
       R"({"after":10,"occasion":"lock","retry":false,"switch":"rate-down","text":"lock after 10 s"})"},
      {"radio", "data on -> off", std::nullopt, R"({"from":"on","setting":"data","to":"off"})",
       "null"},
      {"event", "wifi join internet=no", std::nullopt,
       R"({"command":"wifi","statement":"wifi join internet=no"})", "null"},
      {"expect", "ok radio max=2G", std::nullopt, R"({"ok":true,"statement":"radio max=2G"})",
       "null"},
      {"expect", "FAILED radio max=2G: max=4G data=on", std::nullopt,
       R"({"found":"max=4G data=on","ok":false,"statement":"radio max=2G"})", "null"},
      {"held", "lock: call; tried again at 2026-01-05 12:05:00 (in 5m)", held,
       R"({"in":300.0,"occasion":"lock","perform":"kelvIt","reason":"call","then":"2026-01-05T12:05:00+00:00"})",
       R"({"occasion":"lock","reason":"call","retry":false,"text":"call"})"},
      {"log", "Kelvane: 0 can change", std::nullopt, R"({"text":"Kelvane: 0 can change"})", "null"},
  };
  const cal::Calendar utc("UTC");
  for (const auto& c : cases) {
    auto line = nlohmann::json::parse(sim::jsonLine("a.scn", kStart, utc, c.kind, c.text, c.why));
    EXPECT_EQ(line["file"], "a.scn");
    EXPECT_EQ(line["time"], "2026-01-05T12:00:00+00:00");
    EXPECT_EQ(line["epoch"], kStart);
    EXPECT_EQ(line["kind"], c.kind);
    EXPECT_EQ(line["text"], c.text);
    EXPECT_EQ(line["fields"].dump(), c.fields) << c.text;
    EXPECT_EQ(line["reason"].dump(), c.reason) << c.text;
  }
  // A byte that is not UTF-8 does not stop the writer.
  auto bad = nlohmann::json::parse(sim::jsonLine("t", kStart, utc, "log", "caf\xe9", std::nullopt));
  EXPECT_EQ(bad["text"], "caf\xef\xbf\xbd");
}

TEST(JsonTimeline, TimesCarryTheirOffset) {
  // The repeated hour of a clock change back reads twice with different offsets.
  const struct {
    const char* zone;
    double time;
    const char* text;
  } cases[] = {
      {"UTC", kStart, "2026-01-05T12:00:00+00:00"},
      {"Europe/Paris", kStart, "2026-01-05T13:00:00+01:00"},
      {"Europe/Paris", 1792890000 - 1, "2026-10-25T02:59:59+02:00"},  // before 03:00 summer time
      {"Europe/Paris", 1792890000, "2026-10-25T02:00:00+01:00"},      // the same hour again
      {"America/St_Johns", kStart, "2026-01-05T08:30:00-03:30"},
      {"Asia/Kathmandu", kStart + 0.75, "2026-01-05T17:45:00+05:45"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sim::rfc3339(cal::Calendar(c.zone), c.time), c.text) << c.zone << " " << c.time;
  }
}

// The search moves on by one character after each match, so overlapping matches count separately:
// "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

sim::HtmlFacts named(const std::string& name) {
  sim::HtmlFacts facts;
  facts.name = name;
  return facts;
}

TEST(HtmlReport, OneRowPerDaySelfContained) {
  sim::RunRecord r(true);
  dayAndAHalf(r);
  sim::HtmlFacts facts;
  facts.name = "day<1>.scn";
  facts.summary = {"summary run: day.scn", "summary held: 1 (1 marked app <b>x</b>)"};
  facts.settings = {{kStart + 1800, "prefs delayTime=30"}};
  facts.withDays = {sim::Energy{.pagingMj = 3600}, sim::Energy{.pagingMj = 1800}};
  facts.withoutDays = {sim::Energy{.pagingMj = 7200, .burstsMj = 3600}, sim::Energy{}};
  const std::string page = sim::reportHtml(r, facts);

  // Monday noon to Wednesday midnight: two rows of 24 hours. Lanes with something in the run
  // are drawn on each day; the empty ones are named once.
  EXPECT_EQ(count(page, "<div class=\"day\""), 2u);
  EXPECT_EQ(count(page, "data-hours=\"24.00\""), 2u);
  for (const char* lane : {"lock", "wifi", "held", "rate", "data", "settings"}) {
    EXPECT_EQ(count(page, std::string("data-lane=\"") + lane + "\""), 2u) << lane;
  }
  for (const char* lane : {"call", "schedule"}) {
    EXPECT_EQ(count(page, std::string("data-lane=\"") + lane + "\""), 0u) << lane;
  }
  EXPECT_NE(page.find("Left out, as nothing happened on them in this run: calls, schedules."),
            std::string::npos);
  EXPECT_LT(page.find("class=\"legend\""), page.find("class=\"day\""));
  EXPECT_NE(page.find("data-day=\"2026-01-05\""), std::string::npos);
  EXPECT_NE(page.find("data-day=\"2026-01-06\""), std::string::npos);
  // The changes and the stretches carry their reasons; a change nothing explains says so;
  // texts are escaped.
  EXPECT_NE(page.find("data-reason=\"2026-01-05 12:00:05 radio max 4G -&gt; 2G (lock after 5 s)\""),
            std::string::npos);
  EXPECT_NE(page.find("radio data off -&gt; on (no reason named)"), std::string::npos);
  EXPECT_NE(page.find("data-reason=\"maximum rate 2G 2026-01-05 12:00:05 to 2026-01-05 13:00:00 "
                      "(59m55s): lock after 5 s\""),
            std::string::npos);
  EXPECT_NE(page.find("data-reason=\"locked 2026-01-05 12:00:00 to 2026-01-05 13:00:00 (1h)\""),
            std::string::npos);
  EXPECT_NE(page.find("data-reason=\"2026-01-05 12:30:00 prefs delayTime=30\""), std::string::npos);
  // A switch the settings left out is drawn where it would have been, with its reason.
  EXPECT_EQ(count(page, "class=\"change skipped\""), 1u);
  EXPECT_NE(page.find("data-reason=\"2026-01-05 14:00:00 skipped Wi-Fi reached: charging\""),
            std::string::npos);
  EXPECT_NE(page.find("marked app &lt;b&gt;x&lt;/b&gt;"), std::string::npos);
  // The energy of each day, with and without, on one scale: 3 mWh is the largest day.
  EXPECT_NE(page.find("style=\"width:66.667%\" data-reason=\"without: paging 2.00 mWh\""),
            std::string::npos);
  EXPECT_NE(page.find("data-reason=\"with Kelvane: paging 0.500 mWh\""), std::string::npos);
  EXPECT_EQ(page.find("<b>x"), std::string::npos);
  EXPECT_NE(page.find("<title>Kelvane run: day&lt;1&gt;.scn</title>"), std::string::npos);
  EXPECT_NE(page.find("<dt>held</dt><dd>1 (1 marked app &lt;b&gt;x&lt;/b&gt;)</dd>"),
            std::string::npos);
  // Nothing outside the page: no links, sources or imports, no URL at all.
  for (const char* outside : {"src=", "href=", "@import", "url(", "<link", "fetch(", "http"}) {
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
  }

  // A long run draws its first days and says so.
  facts.maxDays = 1;
  const std::string first = sim::reportHtml(r, facts);
  EXPECT_EQ(count(first, "<div class=\"day\""), 1u);
  EXPECT_NE(first.find("The first 1 of 2 days are drawn"), std::string::npos);
}

TEST(HtmlReport, DaysAtTheirRealLength) {
  // Paris loses an hour in the night to Sunday 2026-03-29 and gains one in the night to Sunday
  // 2026-10-25: those days are drawn 23 and 25 hours long, with the change of clock marked.
  const struct {
    double start;  // a Saturday noon, UTC
    const char* day;
    const char* hours;
    const char* note;
  } cases[] = {
      {1774699200, "2026-03-29", "23.00", "the clock went from 02:00 (+01:00) to 03:00 (+02:00)"},
      {1792929600 - 86400, "2026-10-25", "25.00",
       "the clock went from 03:00 (+02:00) to 02:00 (+01:00)"},
  };
  for (const auto& c : cases) {
    cal::setSystemTimeZone("Europe/Paris");
    sim::RunRecord r(true);
    r.begin(c.start, sim::PhoneState{});
    r.end(c.start + 2 * 86400);
    const std::string page = sim::reportHtml(r, named("dst.scn"));
    EXPECT_NE(page.find(std::string("data-day=\"") + c.day + "\" data-hours=\"" + c.hours + "\""),
              std::string::npos)
        << c.day;
    EXPECT_NE(page.find(c.note), std::string::npos) << c.day;
    EXPECT_EQ(count(page, "class=\"clock\""), 2u) << c.day;  // the rate and data lanes
    cal::setSystemTimeZone("UTC");
  }
}

TEST(HtmlReport, SeveralFilesOnePage) {
  sim::RunRecord r(true);
  dayAndAHalf(r);
  const std::string page = sim::reportPage(
      "Kelvane runs: 2 files",
      {sim::reportSection(r, named("a.scn")), sim::reportSection(r, named("b.scn"))});
  EXPECT_EQ(page.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(count(page, "<section class=\"run\""), 2u);
  EXPECT_LT(page.find("data-file=\"a.scn\""), page.find("data-file=\"b.scn\""));
  EXPECT_EQ(count(page, "class=\"legend\""), 1u);
  EXPECT_EQ(count(page, "<script>"), 1u);
}

}  // namespace
