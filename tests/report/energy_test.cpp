// The energy model against figures worked out by hand from the shipped profiles, and the
// profile reader's errors.
#include <gtest/gtest.h>

#include <functional>

#include "sim/springboard/energy.h"

namespace {

using sim::PhoneState;
using sim::PowerProfile;

// Each profile is loaded once for the whole test program and then served from the map. Map entries
// stay where they are when others are added, so a reference handed out earlier remains good while
// a second profile is loaded. A load that fails is reported by the first test that asks; the
// default profile stored in its place keeps later calls from trying again.
const PowerProfile& shipped(const std::string& name) {
  static std::map<std::string, PowerProfile> cache;
  auto it = cache.find(name);
  if (it == cache.end()) {
    std::string error;
    auto p = sim::loadPowerProfile(name, &error);
    // EXPECT and not ASSERT, because an ASSERT can only leave a function that returns void.
    EXPECT_TRUE(p) << error;
    it = cache.emplace(name, p.value_or(PowerProfile{})).first;
  }
  return it->second;
}

TEST(PowerProfiles, ShippedFiguresGiveThePublishedEnergies) {
  // Powers are in mW and energies in mJ, so a product of mW and ms is divided by 1,000: 1,060 mW
  // for 11,576 ms is 12,270.56 mJ. The paging figure is an average: the power of one wake-up,
  // scaled by the share of the cycle it lasts.
  const struct {
    const char* profile;
    ct::Rate rate;
    double pagingMw, promotionMj, tailMj, burstMj;
    bool assumed;
  } cases[] = {
      // LTE 2012: 594.3 mW x 43.2 ms / 1,280.2 ms; 1,210.7 mW x 260.1 ms; 1,060 mW x 11,576 ms.
      {.profile = "lte-2012",
       .rate = ct::Rate::R4G,
       .pagingMw = 20.0545,
       .promotionMj = 314.903,
       .tailMj = 12270.56,
       .burstMj = 12585.463,
       .assumed = false},
      // 3G: the promotion and both tails give the paper's 7.38 J for one small transfer.
      {.profile = "lte-2012",
       .rate = ct::Rate::R3G,
       .pagingMw = 4.0553,
       .promotionMj = 383.771,
       .tailMj = 6997.414,
       .burstMj = 7381.185,
       .assumed = false},
      {.profile = "lte-2012",
       .rate = ct::Rate::R2G,
       .pagingMw = 3.0,
       .promotionMj = 200,
       .tailMj = 800,
       .burstMj = 1000,
       .assumed = true},
      // Modern LTE: 2012 promotion and paging, tail (66 + 178) / 2 = 122 mW for 7.75 s.
      {.profile = "lte-modern",
       .rate = ct::Rate::R4G,
       .pagingMw = 20.0545,
       .promotionMj = 314.903,
       .tailMj = 945.5,
       .burstMj = 1260.403,
       .assumed = false},
      {.profile = "lte-modern",
       .rate = ct::Rate::R3G,
       .pagingMw = 4.0553,
       .promotionMj = 383.771,
       .tailMj = 6997.414,
       .burstMj = 7381.185,
       .assumed = false},
      {.profile = "lte-modern",
       .rate = ct::Rate::R2G,
       .pagingMw = 3.0,
       .promotionMj = 200,
       .tailMj = 800,
       .burstMj = 1000,
       .assumed = true},
  };
  for (const auto& c : cases) {
    const sim::TechnologyPower& t = shipped(c.profile).of(c.rate);
    // Both profiles go through the same five checks, so the trace is what tells a reader which row
    // of the table broke.
    SCOPED_TRACE(std::string(c.profile) + " " + ct::rateName(c.rate));
    EXPECT_NEAR(t.pagingAverageMw(), c.pagingMw, 1e-3);
    EXPECT_NEAR(t.promotionMj(), c.promotionMj, 1e-3);
    EXPECT_NEAR(t.tailMj(), c.tailMj, 1e-3);
    // One isolated burst pays for a promotion and the whole tail after it: 314.903 + 12,270.56 =
    // 12,585.463 mJ for 4G in the 2012 profile.
    EXPECT_NEAR(t.burstMj(), c.burstMj, 1e-3);
    EXPECT_EQ(t.assumed, c.assumed);
  }
  // The tail energy alone would also fit other pairs of power and time, so the first stage's power
  // is pinned here. An exact comparison works because 122 has an exact binary form.
  EXPECT_EQ(shipped("lte-modern").of(ct::Rate::R4G).tail[0].first, (66.0 + 178.0) / 2);
  // This rate turns the energy of one burst into the hourly figures below: 12 x 12,585.463 mJ is
  // the 151,025.56 mJ of an hour on 4G.
  EXPECT_EQ(shipped("lte-2012").burstsPerHour, 12);
  // The list must agree with the assumed flags in the table, where the 2G rows alone are marked.
  EXPECT_EQ(shipped("lte-2012").assumedTechnologies(), "2G");
  EXPECT_EQ(std::string(sim::kDefaultPowerProfile), "lte-modern");
}

// Everything except the maximum and the data switch keeps its default, so each state below shows
// only what sets its case apart.
PhoneState idle(ct::Rate max, bool data) {
  PhoneState s;
  s.max = max;
  s.data = data;
  return s;
}

// A length and not a pair of times: the loop in HandWorkedStretches lays the stretches end to end
// from zero.
struct Stretch {
  double seconds;
  PhoneState state;
};

TEST(EnergyModel, HandWorkedStretches) {
  PhoneState onWiFi = idle(ct::Rate::R4G, true);
  onWiFi.associated = onWiFi.internet = true;
  // Copied after both Wi-Fi flags are set, so the internet flag is the single difference. Joining
  // a network is not enough to move the bursts off cellular; the network must reach the internet.
  PhoneState noInternet = onWiFi;
  noInternet.internet = false;
  PhoneState airplane = idle(ct::Rate::R4G, true);
  airplane.airplane = true;
  PhoneState call3G = idle(ct::Rate::R3G, true);
  call3G.call = sim::CallState::Active;
  PhoneState download = idle(ct::Rate::R4G, true);
  download.downloads = 1;
  PhoneState downloadOnWiFi = onWiFi;
  // Two downloads over Wi-Fi must leave both the download and the burst energy at zero, with only
  // cellular paging still counted.
  downloadOnWiFi.downloads = 2;
  // An unknown maximum stands for the automatic setting. Bit 0 of supported is 2G and bit 1 is 3G,
  // so 0b011 leaves out 4G and paging must be priced as 3G.
  PhoneState automatic = idle(ct::Rate::Unknown, false);
  automatic.supported = 0b011;  // 2G and 3G
  // Here the setting asks for more than the phone has. The fastest supported technology is the one
  // priced, so the result equals the automatic case.
  PhoneState capped = idle(ct::Rate::R4G, false);
  capped.supported = 0b011;

  const struct {
    const char* name;
    const char* profile;
    std::vector<Stretch> stretches;
    // A kind of energy that a row leaves out is expected to be zero and is still checked, so the
    // airplane row, which names none, asserts that nothing is counted at all.
    double paging = 0, bursts = 0, calls = 0, downloads = 0;  // mJ
  } cases[] = {
      // 20.0545 mW for an hour; no bursts with data off.
      {.name = "idle 4G, data off",
       .profile = "lte-2012",
       .stretches = {{3600, idle(ct::Rate::R4G, false)}},
       .paging = 72196.17},
      // 12 bursts of 12,585.46 mJ on top.
      {.name = "4G, data on, off Wi-Fi",
       .profile = "lte-2012",
       .stretches = {{3600, idle(ct::Rate::R4G, true)}},
       .paging = 72196.17,
       .bursts = 151025.56},
      {.name = "on Wi-Fi: bursts go over Wi-Fi",
       .profile = "lte-2012",
       .stretches = {{3600, onWiFi}},
       .paging = 72196.17},
      {.name = "joined without internet: bursts on cellular",
       .profile = "lte-2012",
       .stretches = {{3600, noInternet}},
       .paging = 72196.17,
       .bursts = 151025.56},
      {.name = "airplane mode: the radio is off",
       .profile = "lte-2012",
       .stretches = {{3600, airplane}}},
      // 3.0 mW; 12 bursts of 200 + 800 mJ.
      {.name = "2G, data on",
       .profile = "lte-2012",
       .stretches = {{3600, idle(ct::Rate::R2G, true)}},
       .paging = 10800,
       .bursts = 12000},
      // One promotion (383.77 mJ) and 803.9 mW for 600 s; no paging meanwhile.
      {.name = "a ten-minute call on 3G",
       .profile = "lte-2012",
       .stretches = {{600, call3G}},
       .calls = 482723.77},
      // One promotion (314.90 mJ), 122 mW for 600 s, one tail (945.5 mJ) when it ends; then a
      // second of paging with 12/3600 bursts of 1,260.40 mJ.
      {.name = "a ten-minute download on cellular",
       .profile = "lte-modern",
       .stretches = {{600, download}, {1, idle(ct::Rate::R4G, true)}},
       .paging = 20.0545,
       .bursts = 4.2013,
       .downloads = 74460.40},
      {.name = "a download over Wi-Fi",
       .profile = "lte-modern",
       .stretches = {{3600, downloadOnWiFi}},
       .paging = 72196.17},
      // An automatic maximum on a phone without 4G pages on 3G: 4.0553 mW.
      {.name = "automatic maximum, 2G and 3G",
       .profile = "lte-2012",
       .stretches = {{3600, automatic}},
       .paging = 14599.07},
      {.name = "4G allowed, 3G the fastest supported",
       .profile = "lte-2012",
       .stretches = {{3600, capped}},
       .paging = 14599.07},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The meter adds up what it is given, so each case needs its own.
    sim::EnergyMeter meter(shipped(c.profile));
    double t = 0;
    for (const Stretch& s : c.stretches) {
      // Spans go in by time and without gaps. Order matters to the download case: its tail falls
      // due when the next stretch shows no download running.
      meter.add(sim::Span{t, t + s.seconds, s.state});
      t += s.seconds;
    }
    const sim::Energy& e = meter.energy();
    EXPECT_NEAR(e.pagingMj, c.paging, 0.01);
    EXPECT_NEAR(e.burstsMj, c.bursts, 0.01);
    EXPECT_NEAR(e.callsMj, c.calls, 0.01);
    EXPECT_NEAR(e.downloadsMj, c.downloads, 0.01);
    // One mWh is 3,600 mJ, so 72,196.17 mJ of paging is about 20.05 mWh. The tolerance shrinks
    // with the unit: 0.01 mJ is some 0.000003 mWh.
    EXPECT_NEAR(e.totalMWh(), (c.paging + c.bursts + c.calls + c.downloads) / 3600, 1e-5);
  }
}

TEST(EnergyModel, AStretchInOneStateCostsTheSameCutInPieces) {
  // The model is a rate over time: cutting a stretch at a line that changes nothing the model
  // reads leaves the estimate as it was.
  sim::EnergyMeter whole(shipped("lte-2012")), cut(shipped("lte-2012"));
  // The lock flag is set on this copy before it is added, and it is the one field in which the two
  // pieces differ.
  PhoneState locked = idle(ct::Rate::R4G, true);
  whole.add(sim::Span{0, 1000, idle(ct::Rate::R4G, true)});
  locked.locked = true;
  cut.add(sim::Span{0, 400, idle(ct::Rate::R4G, true)});
  cut.add(sim::Span{400, 1000, locked});
  EXPECT_NEAR(whole.energy().totalMj(), cut.energy().totalMj(), 1e-6);
  // Bursts are counted as fractions: 400 s gives 1.333 and 600 s gives 2, together 3.333. Rounding
  // within each span would make the total depend on where the spans are cut.
  EXPECT_NEAR(cut.energy().bursts, 1000.0 * 12 / 3600, 1e-9);
}

TEST(PowerProfiles, ReadingErrorsNameTheValue) {
  // A complete block, used for 3G and 4G in each built profile, so that an error can come only
  // from the 2G block or the background that a case supplies.
  const std::string tech =
      R"({"paging": {"mw": 1, "ms": 1, "every_ms": 10}, "promotion": {"mw": 1, "ms": 1},
          "tail": [{"mw": 1, "ms": 1}], "connected": {"mw": 1}})";
  auto profile = [&](const std::string& g2,
                     const std::string& background = "{\"bursts_per_hour\": 6}") {
    return R"({"name": "t", "background": )" + background + R"(, "technologies": {"2G": )" + g2 +
           R"(, "3G": )" + tech + R"(, "4G": )" + tech + "}}";
  };
  // Several rows lack more than one value, yet each expects a single message: reading stops at the
  // first problem, with the name before the technologies and paging before promotion and tail. The
  // paging interval must be above zero because the average power is divided by it.
  const struct {
    std::string json;
    const char* error;  // empty: reads
  } cases[] = {
      {profile(tech), ""},
      {"{", "power profile t.json: not valid JSON"},
      {"[]", "power profile t.json: the file: expected an object"},
      {R"({"background": {"bursts_per_hour": 1}})", "power profile t.json: name: expected a text"},
      {profile(tech, "{}"),
       "power profile t.json: profile.background.bursts_per_hour: expected a number"},
      {profile(tech, R"({"bursts_per_hour": -1})"),
       "power profile t.json: profile.background.bursts_per_hour: expected a number of 0 or more"},
      {profile(R"({"promotion": {"mw": 1, "ms": 1}})"),
       "power profile t.json: technologies.2G.paging: expected an object"},
      {profile(R"({"paging": {"mw": 1, "ms": 1, "every_ms": 0}})"),
       "power profile t.json: technologies.2G.paging.every_ms: expected a number above 0"},
      {profile(R"({"paging": {"mw": "x", "ms": 1, "every_ms": 1}})"),
       "power profile t.json: technologies.2G.paging.mw: expected a number"},
      {profile(R"({"paging": {"mw": 1, "ms": 1, "every_ms": 1}, "promotion": {"mw": 1, "ms": 1},
                   "tail": []})"),
       "power profile t.json: technologies.2G.tail: expected a list of stages, each with mw and "
       "ms"},
      {profile(R"({"paging": {"mw": 1, "ms": 1, "every_ms": 1}, "promotion": {"mw": 1, "ms": 1},
                   "tail": [{"mw": 1}], "connected": {"mw": 1}})"),
       "power profile t.json: technologies.2G.tail[0].ms: expected a number"},
  };
  for (const auto& c : cases) {
    std::string error;
    auto p = sim::parsePowerProfile(c.json, "t.json", &error);
    // The first character is zero only for an empty text, so a profile must come back exactly when
    // no error is expected.
    EXPECT_EQ(p.has_value(), *c.error == 0) << c.json;
    EXPECT_EQ(error, c.error) << c.json;
  }
  std::string error;
  EXPECT_FALSE(sim::loadPowerProfile("lte-1999", &error));
  // A plain name and a path fail with different messages. Only part of this one is compared, since
  // the text may go on after the name.
  EXPECT_NE(error.find("no power profile named lte-1999"), std::string::npos) << error;
  EXPECT_FALSE(sim::loadPowerProfile("/nonexistent/p.json", &error));
  // The same string held the previous message, so full equality also shows that a failed load
  // replaces the text and does not add to it.
  EXPECT_EQ(error, "cannot read the power profile /nonexistent/p.json");
}

}  // namespace
