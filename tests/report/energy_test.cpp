// The energy model against figures worked out by hand from the shipped profiles, and the
// profile reader's errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>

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
  const struct {
    const char* profile;
    ct::Rate rate;
    double pagingMw, promotionMj, tailMj, burstMj, callMw, downloadMw;
    bool assumed;
  } cases[] = {
      // The phone's 11.4 mW base power comes out of every 2012 figure. LTE: 582.9 mW x 43.2 ms /
      // 1,280.2 ms; 1,199.3 mW x 260.1 ms; 1,048.6 mW x 11,576 ms.
      {.profile = "lte-2012",
       .rate = ct::Rate::R4G,
       .pagingMw = 19.6698,
       .promotionMj = 311.938,
       .tailMj = 12138.594,
       .burstMj = 12450.532,
       .callMw = 1276.64,
       .downloadMw = 1796.34,
       .assumed = false},
      // 3G: 362.8 mW x 55.4 ms / 5,112 ms; 648.0 mW x 582 ms; 792.5 mW x 8,088 ms and 589.9 mW x
      // 824 ms. The throughput model's 817.88 mW base, 122.12 mW per Mbit/s at 1 Mbit/s.
      {.profile = "lte-2012",
       .rate = ct::Rate::R3G,
       .pagingMw = 3.9318,
       .promotionMj = 377.136,
       .tailMj = 6895.818,
       .burstMj = 7272.954,
       .callMw = 806.48,
       .downloadMw = 928.6,
       .assumed = false},
      {.profile = "lte-2012",
       .rate = ct::Rate::R2G,
       .pagingMw = 3.0,
       .promotionMj = 200,
       .tailMj = 800,
       .burstMj = 1000,
       .callMw = 400,
       .downloadMw = 400,
       .assumed = true},
      // Modern LTE: 2012 promotion, paging and throughput model, tail (66 + 178) / 2 = 122 mW for
      // 7.75 s, a tail above the base power already.
      {.profile = "lte-modern",
       .rate = ct::Rate::R4G,
       .pagingMw = 19.6698,
       .promotionMj = 311.938,
       .tailMj = 945.5,
       .burstMj = 1257.438,
       .callMw = 1276.64,
       .downloadMw = 1796.34,
       .assumed = false},
      {.profile = "lte-modern",
       .rate = ct::Rate::R3G,
       .pagingMw = 3.9318,
       .promotionMj = 377.136,
       .tailMj = 6895.818,
       .burstMj = 7272.954,
       .callMw = 806.48,
       .downloadMw = 928.6,
       .assumed = false},
      {.profile = "lte-modern",
       .rate = ct::Rate::R2G,
       .pagingMw = 3.0,
       .promotionMj = 200,
       .tailMj = 800,
       .burstMj = 1000,
       .callMw = 400,
       .downloadMw = 400,
       .assumed = true},
  };
  for (const auto& c : cases) {
    const sim::TechnologyPower& t = shipped(c.profile).of(c.rate);
    SCOPED_TRACE(std::string(c.profile) + " " + ct::rateName(c.rate));
    EXPECT_NEAR(t.pagingAverageMw(), c.pagingMw, 1e-3);
    EXPECT_NEAR(t.promotionMj(), c.promotionMj, 1e-3);
    EXPECT_NEAR(t.tailMj(), c.tailMj, 1e-3);
    EXPECT_NEAR(t.burstMj(), c.burstMj, 1e-3);
    EXPECT_NEAR(t.callMw, c.callMw, 1e-3);
    EXPECT_NEAR(t.downloadMw, c.downloadMw, 1e-3);
    EXPECT_EQ(t.assumed, c.assumed);
  }
  EXPECT_EQ(shipped("lte-modern").of(ct::Rate::R4G).tail[0].first, (66.0 + 178.0) / 2);
  EXPECT_EQ(shipped("lte-2012").burstsPerHour, 12);
  EXPECT_EQ(shipped("lte-2012").baseMw, 11.4);
  EXPECT_EQ(shipped("lte-modern").switchUpMj, 2400);
  EXPECT_EQ(shipped("lte-modern").switchDownMj, 2500);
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

// Feeds `meter` the stretches one after the other from time 0.
template <class Meter>
void feed(Meter& meter, const std::vector<Stretch>& stretches) {
  double t = 0;
  for (const Stretch& s : stretches) {
    meter.add(sim::Span{t, t + s.seconds, s.state});
    t += s.seconds;
  }
}

TEST(EnergyModel, HandWorkedStretches) {
  PhoneState onWiFi = idle(ct::Rate::R4G, true);
  onWiFi.associated = onWiFi.internet = true;
  PhoneState noInternet = onWiFi;
  noInternet.internet = false;
  PhoneState airplane = idle(ct::Rate::R4G, true);
  airplane.airplane = true;
  PhoneState call3G = idle(ct::Rate::R3G, true);
  call3G.call = sim::CallState::Active;
  PhoneState download = idle(ct::Rate::R4G, true);
  download.downloads = 1;
  PhoneState downloadOnWiFi = onWiFi;
  downloadOnWiFi.downloads = 2;
  PhoneState automatic = idle(ct::Rate::Unknown, false);
  automatic.supported = 0b011;  // 2G and 3G
  PhoneState capped = idle(ct::Rate::R4G, false);
  capped.supported = 0b011;

  const struct {
    const char* name;
    const char* profile;
    std::vector<Stretch> stretches;
    double paging = 0, bursts = 0, calls = 0, downloads = 0;  // mJ
  } cases[] = {
      // 19.6698 mW for an hour; no bursts with data off.
      {.name = "idle 4G, data off",
       .profile = "lte-2012",
       .stretches = {{3600, idle(ct::Rate::R4G, false)}},
       .paging = 70811.29},
      // 12 bursts of 12,450.53 mJ on top.
      {.name = "4G, data on, off Wi-Fi",
       .profile = "lte-2012",
       .stretches = {{3600, idle(ct::Rate::R4G, true)}},
       .paging = 70811.29,
       .bursts = 149406.38},
      {.name = "on Wi-Fi: bursts go over Wi-Fi",
       .profile = "lte-2012",
       .stretches = {{3600, onWiFi}},
       .paging = 70811.29},
      {.name = "joined without internet: bursts on cellular",
       .profile = "lte-2012",
       .stretches = {{3600, noInternet}},
       .paging = 70811.29,
       .bursts = 149406.38},
      {.name = "airplane mode: the radio is off",
       .profile = "lte-2012",
       .stretches = {{3600, airplane}}},
      // 3.0 mW; 12 bursts of 200 + 800 mJ.
      {.name = "2G, data on",
       .profile = "lte-2012",
       .stretches = {{3600, idle(ct::Rate::R2G, true)}},
       .paging = 10800,
       .bursts = 12000},
      // One promotion (377.14 mJ) and the model's base power, 806.48 mW, for 600 s; no paging
      // meanwhile.
      {.name = "a ten-minute call on 3G",
       .profile = "lte-2012",
       .stretches = {{600, call3G}},
       .calls = 484265.14},
      // One promotion (311.94 mJ), 1,796.34 mW (10 Mbit/s) for 600 s, one tail (945.5 mJ) when
      // it ends; then a second of paging with 12/3600 bursts of 1,257.44 mJ.
      {.name = "a ten-minute download on cellular",
       .profile = "lte-modern",
       .stretches = {{600, download}, {1, idle(ct::Rate::R4G, true)}},
       .paging = 19.6698,
       .bursts = 4.1915,
       .downloads = 1079061.44},
      {.name = "a download over Wi-Fi",
       .profile = "lte-modern",
       .stretches = {{3600, downloadOnWiFi}},
       .paging = 70811.29},
      // An automatic maximum on a phone without 4G pages on 3G: 3.9318 mW.
      {.name = "automatic maximum, 2G and 3G",
       .profile = "lte-2012",
       .stretches = {{3600, automatic}},
       .paging = 14154.31},
      {.name = "4G allowed, 3G the fastest supported",
       .profile = "lte-2012",
       .stretches = {{3600, capped}},
       .paging = 14154.31},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::EnergyMeter meter(shipped(c.profile));
    feed(meter, c.stretches);
    const sim::Energy& e = meter.energy();
    EXPECT_NEAR(e.pagingMj, c.paging, 0.01);
    EXPECT_NEAR(e.burstsMj, c.bursts, 0.01);
    EXPECT_NEAR(e.callsMj, c.calls, 0.01);
    EXPECT_NEAR(e.downloadsMj, c.downloads, 0.01);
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

TEST(EnergyModel, EachChangeOfTechnologyCostsAHandover) {
  // 4G -> 2G -> 4G with the radio on: one change each way (2.5 J down, 2.4 J up). Airplane mode
  // in between is no handover: the radio attaches afresh when it comes back.
  PhoneState airplane = idle(ct::Rate::R2G, false);
  airplane.airplane = true;
  const struct {
    const char* name;
    std::vector<Stretch> stretches;
    double switches, mj;
  } cases[] = {
      {"down and up",
       {{60, idle(ct::Rate::R4G, false)},
        {60, idle(ct::Rate::R2G, false)},
        {60, idle(ct::Rate::R4G, false)}},
       2,
       4900},
      {"the same technology again",
       {{60, idle(ct::Rate::R4G, false)}, {60, idle(ct::Rate::R4G, true)}},
       0,
       0},
      {"through airplane mode",
       {{60, idle(ct::Rate::R4G, false)}, {60, airplane}, {60, idle(ct::Rate::R2G, false)}},
       0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::EnergyMeter meter(shipped("lte-modern"));
    feed(meter, c.stretches);
    EXPECT_EQ(meter.energy().switches, c.switches);
    EXPECT_NEAR(meter.energy().switchesMj, c.mj, 1e-9);
  }
}

TEST(Limit, LowersEveryStretchThatPaysBackAndNothingElse) {
  // lte-modern: in use on 4G with data on, 600 s cost 19.6698 mW of paging and 2 bursts of
  // 1,257.44 mJ, 14,316.76 mJ; lowered, 2G paging is 3.0 mW with no bursts; a change down
  // costs 2.5 J and one up 2.4 J.
  PhoneState use = idle(ct::Rate::R4G, true);
  PhoneState locked = use;
  locked.locked = true;
  PhoneState lockedInCall = locked;
  lockedInCall.call = sim::CallState::Active;
  PhoneState onWiFi = use;
  onWiFi.associated = onWiFi.internet = true;
  PhoneState tethering = locked;
  tethering.tethering = true;
  const struct {
    const char* name;
    std::vector<Stretch> stretches;
    double mj;  // the limit's energy
    double switches;
  } cases[] = {
      // The locked hour: 10,800 mJ lowered and both changes, against 85,900 mJ kept.
      {"a locked hour between uses", {{600, use}, {3600, locked}, {600, use}}, 44333.51, 2},
      // 30 s locked would save 625.8 mJ, less than the 4,900 mJ of the two changes.
      {"a lock too short to pay back", {{600, use}, {30, locked}, {600, use}}, 29349.35, 0},
      // One promotion and 1,276.64 mW for the call: never lowered.
      {"a call while locked", {{600, use}, {600, lockedInCall}, {600, use}}, 794929.45, 0},
      {"tethering while locked", {{600, use}, {600, tethering}, {600, use}}, 3 * 14316.76, 0},
      // From the run's first moment: the change down is charged though nothing came before.
      {"on Wi-Fi from the start", {{3600, onWiFi}, {600, use}}, 30016.76, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::LimitMeter limit(shipped("lte-modern"));
    feed(limit, c.stretches);
    limit.finish();
    EXPECT_NEAR(limit.energy().totalMj(), c.mj, 0.01);
    EXPECT_EQ(limit.energy().switches, c.switches);
  }
}

TEST(EnergyModel, CountsThatMayBeFractions) {
  const struct {
    double n;
    const char* text;
  } cases[] = {{0, "0 bursts"},     {1, "1 burst"},         {7, "7 bursts"},
               {0.5, "0.5 bursts"}, {2.333, "2.33 bursts"}, {28.8, "28.8 bursts"},
               {12.04, "12 bursts"}};
  for (const auto& c : cases) EXPECT_EQ(sim::countText(c.n, "burst", "bursts"), c.text) << c.n;
}

TEST(PowerProfiles, RangeCornersSetEachInputToEachEnd) {
  const PowerProfile& p = shipped("lte-modern");
  ASSERT_EQ(p.ranges.size(), 5u);
  const std::vector<PowerProfile> corners = sim::rangeCorners(p);
  ASSERT_EQ(corners.size(), 32u);
  size_t tailPower = p.ranges.size(), bursts = p.ranges.size();
  for (size_t i = 0; i < p.ranges.size(); ++i) {
    if (p.ranges[i].what == "the 4G tail power") tailPower = i;
    if (p.ranges[i].what == "background bursts") bursts = i;
  }
  ASSERT_LT(tailPower, p.ranges.size());
  ASSERT_LT(bursts, p.ranges.size());
  for (size_t c = 0; c < corners.size(); ++c) {
    EXPECT_EQ(corners[c].of(ct::Rate::R4G).tail[0].first, (c >> tailPower) & 1 ? 178 : 66);
    EXPECT_EQ(corners[c].burstsPerHour, (c >> bursts) & 1 ? 30 : 4);
    EXPECT_TRUE(corners[c].ranges.size() == p.ranges.size());
  }
  EXPECT_EQ(p.of(ct::Rate::R4G).tail[0].first, 122);  // the profile itself is untouched
}

// The numbers of a text, commas between digits dropped: "1,280.2 ms" gives 1280.2.
std::vector<double> numbersIn(const std::string& text) {
  std::string clean;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ',' && i > 0 && i + 1 < text.size() && std::isdigit(text[i - 1]) &&
        std::isdigit(text[i + 1]))
      continue;
    clean += text[i];
  }
  std::vector<double> out;
  for (size_t i = 0; i < clean.size();) {
    if (std::isdigit(static_cast<unsigned char>(clean[i]))) {
      size_t used = 0;
      out.push_back(std::stod(clean.substr(i), &used));
      i += used;
    } else {
      ++i;
    }
  }
  return out;
}

TEST(PowerProfiles, EveryFigureMatchesTheSourceItQuotes) {
  // Every figure names its source; a published one names its table or page and quotes the
  // source's own numbers, and the profile's number is one of them (in the profile's units:
  // mW for W, ms for s, mJ for J), or the middle of a published range beside it. Ranges quote
  // their ends the same way.
  const std::set<std::string> figures = {
      "mw", "ms", "every_ms", "beta_mw", "downlink_mw_per_mbps", "to_faster_mj", "to_slower_mj"};
  for (const char* name : {"lte-2012", "lte-modern"}) {
    const PowerProfile& p = shipped(name);
    std::ifstream in(p.origin);
    const nlohmann::json doc = nlohmann::json::parse(in);
    int checked = 0;
    std::function<void(const nlohmann::json&, const std::string&)> walk =
        [&](const nlohmann::json& node, const std::string& where) {
          if (node.is_array()) {
            for (size_t i = 0; i < node.size(); ++i) walk(node[i], where + "/" + std::to_string(i));
            return;
          }
          if (!node.is_object()) return;
          std::vector<double> wanted, middles;  // a figure may be the middle of a quoted range
          for (const auto& [key, value] : node.items()) {
            if (figures.count(key) && value.is_number()) wanted.push_back(value.get<double>());
          }
          if (auto r = node.find("ranges"); r != node.end()) {
            for (const auto& range : *r) {
              if (range.value("assumed", false)) continue;
              wanted.push_back(range["low"].get<double>());
              wanted.push_back(range["high"].get<double>());
              middles.push_back((range["low"].get<double>() + range["high"].get<double>()) / 2);
            }
          }
          if (!wanted.empty()) {
            SCOPED_TRACE(std::string(name) + " " + where);
            ASSERT_TRUE(node.contains("source"));
            const std::string source = node["source"];
            if (source.rfind("assumed", 0) != 0) {
              EXPECT_TRUE(source.find("Table ") != std::string::npos ||
                          source.find("page ") != std::string::npos)
                  << source;
              ASSERT_TRUE(node.contains("quote")) << source;
              const std::vector<double> quoted = numbersIn(node["quote"]);
              for (double v : wanted) {
                const bool found =
                    std::any_of(quoted.begin(), quoted.end(),
                                [v](double q) {
                                  return std::fabs(q - v) < 1e-9 || std::fabs(q * 1000 - v) < 1e-6;
                                }) ||
                    std::count(middles.begin(), middles.end(), v) > 0;
                EXPECT_TRUE(found) << v << " is not in \"" << node["quote"] << "\"";
                ++checked;
              }
            }
          }
          for (const auto& [key, value] : node.items()) walk(value, where + "/" + key);
        };
    walk(doc, "");
    EXPECT_GT(checked, 20) << name;
  }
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
