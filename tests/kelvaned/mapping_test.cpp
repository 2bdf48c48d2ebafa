// How the phone's services read for the host surface, and the state file, without D-Bus.
#include "kelvaned/mapping.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <tuple>

#include "kelvaned/statefile.h"
#include "tests/support/temp_dir.h"

namespace kelvaned {
namespace {

constexpr uint32_t k23 = kMode2G | kMode3G;
constexpr uint32_t k234 = kMode2G | kMode3G | kMode4G;

const std::vector<Modes> kEverything = {{kMode2G, kModeNone}, {kMode3G, kModeNone},
                                        {kMode4G, kModeNone}, {k23, kMode3G},
                                        {k23, kMode2G},       {k234, kMode4G}};

TEST(Modes, EachRateTakesItsPairOrTheBestSupportedOne) {
  const Modes own{k234, kMode4G};
  struct Case {
    const char* name;
    ct::Rate rate;
    std::vector<Modes> supported;
    std::optional<Modes> own, expected;
  } cases[] = {
      {"2G", ct::Rate::R2G, kEverything, own, Modes{kMode2G, kModeNone}},
      {"3G", ct::Rate::R3G, kEverything, own, Modes{k23, kMode3G}},
      {"4G is the user's own", ct::Rate::R4G, kEverything, Modes{k23, kMode2G},
       Modes{k23, kMode2G}},
      {"2G without (2G, none)",
       ct::Rate::R2G,
       {{kMode2G, kMode2G}, {k234, kMode4G}},
       own,
       Modes{kMode2G, kMode2G}},
      {"3G without (2G|3G, 3G): nothing faster",
       ct::Rate::R3G,
       {{kMode3G, kModeNone}, {k234, kMode3G}},
       own,
       Modes{kMode3G, kModeNone}},
      {"no 2G pair at all", ct::Rate::R2G, {{k23, kMode3G}, {k234, kMode4G}}, own, std::nullopt},
      {"4G without own modes keeps the slower ones",
       ct::Rate::R4G,
       {{kMode4G, kModeNone}, {k234, kMode3G}, {k234, kMode4G}},
       std::nullopt,
       Modes{k234, kMode4G}},
      {"own modes not supported",
       ct::Rate::R4G,
       {{kMode4G, kModeNone}, {k234, kMode4G}},
       Modes{k234, kMode2G},
       Modes{k234, kMode4G}},
      {"unknown rate", ct::Rate::Unknown, kEverything, own, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(modesFor(c.rate, c.supported, c.own), c.expected);
  }
}

TEST(Modes, RatesAreTheFastestModeOfEachPair) {
  EXPECT_EQ(rateOf(k234), ct::Rate::R4G);
  EXPECT_EQ(rateOf(k23), ct::Rate::R3G);
  EXPECT_EQ(rateOf(kModeNone), ct::Rate::Unknown);
  EXPECT_EQ(ratesOf(kEverything), (std::vector{ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}));
  EXPECT_EQ(ratesOf({{k23, kMode3G}, {k234, kMode4G}}),
            (std::vector{ct::Rate::R3G, ct::Rate::R4G}));
  EXPECT_EQ(describe({k23, kMode3G}), "2G|3G, preferred 3G");
}

ActiveConnection active(const char* path, const char* type, uint32_t state = kActivated) {
  ActiveConnection c;
  c.path = path;
  c.type = type;
  c.state = state;
  return c;
}

TEST(Network, ConnectivityAndThePrimaryConnectionMakeTheReport) {
  ActiveConnection wifi = active("/a/1", kTypeWifi);
  wifi.wifiMode = "infrastructure";
  const ActiveConnection gsm = active("/a/2", kTypeGsm);
  ActiveConnection vpnOverGsm = active("/a/3", kTypeVpn);
  vpnOverGsm.specificObject = "/a/2";
  struct Case {
    const char* name;
    uint32_t connectivity;
    std::string primary;
    std::vector<ActiveConnection> active;
    bool reachable, wwan;
  } cases[] = {
      {"full over Wi-Fi", kConnectivityFull, "/a/1", {wifi, gsm}, true, false},
      {"full over gsm", kConnectivityFull, "/a/2", {gsm}, true, true},
      {"unknown with an activated primary", kConnectivityUnknown, "/a/2", {gsm}, true, true},
      {"unknown with an activating primary",
       kConnectivityUnknown,
       "/a/2",
       {active("/a/2", kTypeGsm, 1)},
       false,
       false},
      {"unknown without a primary", kConnectivityUnknown, "/", {}, false, false},
      {"portal", 2, "/a/1", {wifi}, false, false},
      {"limited", 3, "/a/1", {wifi}, false, false},
      {"none", 1, "/", {}, false, false},
      {"a VPN counts as what it runs over",
       kConnectivityFull,
       "/a/3",
       {gsm, vpnOverGsm},
       true,
       true},
      {"ethernet is not cellular",
       kConnectivityFull,
       "/a/4",
       {active("/a/4", "802-3-ethernet")},
       true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetworkState n;
    n.connectivity = c.connectivity;
    n.primaryConnection = c.primary;
    n.active = c.active;
    n.wirelessEnabled = true;
    const Link l = linkOf(n);
    EXPECT_EQ(l.reach.reachable, c.reachable);
    EXPECT_EQ(l.reach.isWWAN, c.wwan);
  }
}

TEST(Network, WiFiTetheringDataAndAirplaneMode) {
  ActiveConnection joined = active("/a/1", kTypeWifi);
  joined.wifiMode = "infrastructure";
  ActiveConnection ap = active("/a/2", kTypeWifi);
  ap.wifiMode = "ap";
  ActiveConnection shared = active("/a/3", kTypeWifi);
  shared.ipv4Method = "shared";
  NetworkState n;
  n.wirelessEnabled = true;
  // NM_ACTIVE_CONNECTION_STATE_*: 1 activating, 2 activated, 3 deactivating, 4 deactivated.
  Link l;
  for (auto [state, on] : {std::pair{1u, true}, {2u, true}, {3u, false}, {4u, false}}) {
    n.active = {joined, active("/a/4", kTypeGsm, state)};
    l = linkOf(n);
    EXPECT_TRUE(l.associated);
    EXPECT_FALSE(l.tethering);
    EXPECT_EQ(l.cellularData, on) << "a gsm connection in state " << state
                                  << " (a dial counts as data on)";
  }
  for (const auto& hotspot : {ap, shared}) {
    n.active = {hotspot, active("/a/4", kTypeGsm)};
    l = linkOf(n);
    EXPECT_TRUE(l.tethering);
    EXPECT_FALSE(l.associated) << "a hotspot is not a joined network";
    EXPECT_TRUE(l.cellularData);
  }
  // Airplane mode: Wi-Fi and mobile broadband both switched off.
  for (auto [wifi, wwan, airplane] : {std::tuple{true, true, false},
                                      {true, false, false},
                                      {false, true, false},
                                      {false, false, true}}) {
    n.wirelessEnabled = wifi;
    n.wwanEnabled = wwan;
    EXPECT_EQ(linkOf(n).airplane, airplane) << "wifi " << wifi << " wwan " << wwan;
  }
}

TEST(Calls, TheCallThatMattersMost) {
  using host::CallState;
  struct Case {
    std::vector<uint32_t> states;
    CallState expected;
  } cases[] = {
      {{}, CallState::None},      {{7}, CallState::None},         {{0}, CallState::None},
      {{1}, CallState::Dialing},  {{2}, CallState::Dialing},      {{3}, CallState::Incoming},
      {{6}, CallState::Incoming}, {{4}, CallState::Active},       {{5}, CallState::Held},
      {{5, 6}, CallState::Held},  {{3, 4, 7}, CallState::Active},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(callOf(c.states), c.expected) << testing::PrintToString(c.states);
  }
}

TEST(StateFile, RoundTripsAndRefusesPartialOrBadTexts) {
  const SavedState s{"modem-1", {k234, kMode4G}, true, true, "uuid-1", {}};
  EXPECT_EQ(parseState(formatState(s), nullptr), s);
  std::string full = formatState(s);
  for (const char* key : {"modem ", "allowed ", "preferred ", "lowered ", "data-off "}) {
    SCOPED_TRACE(key);
    std::string text = full;
    const size_t at = text.find(std::string("\n") + key);
    text.erase(at + 1, text.find('\n', at + 1) - at);
    std::string problem;
    EXPECT_EQ(parseState(text, &problem), std::nullopt);
    EXPECT_FALSE(problem.empty());
  }
  for (const char* bad : {"allowed x", "allowed 14x", "allowed -1", "lowered 2", "allowed "}) {
    SCOPED_TRACE(bad);
    std::string text = full + bad + "\n";  // a later line wins
    EXPECT_EQ(parseState(text, nullptr), std::nullopt);
  }
  EXPECT_EQ(parseState("", nullptr), std::nullopt);
}

TEST(StateFile, AMissingFileIsTheFirstRunAndWritesReplaceItWhole) {
  namespace fs = std::filesystem;
  support::TempDir dir("kelvaned-state");
  const std::string file = (fs::path(dir.path()) / "var/lib/kelvaned/state").string();
  EXPECT_EQ(readState(file).outcome, StateRead::Missing);
  std::string problem;
  SavedState s{"modem-1", {k23, kMode3G}, false, false, "", {}};
  ASSERT_TRUE(writeState(file, s, &problem)) << problem;
  s.lowered = true;
  ASSERT_TRUE(writeState(file, s, &problem)) << problem;
  const StateRead read = readState(file);
  EXPECT_EQ(read.outcome, StateRead::Read);
  EXPECT_EQ(read.state, s);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(fs::path(file).parent_path())) {
    EXPECT_EQ(entry.path().filename(), "state") << "a temporary file was left behind";
  }
  std::ofstream(file) << "modem modem-1\nallowed x\n";
  const StateRead bad = readState(file);
  EXPECT_EQ(bad.outcome, StateRead::Unreadable);
  EXPECT_FALSE(bad.problem.empty());
  std::ofstream(fs::path(dir.path()) / "blocker") << "a file where the folder should be";
  EXPECT_FALSE(writeState((fs::path(dir.path()) / "blocker/state").string(), s, &problem));
  EXPECT_FALSE(problem.empty());
}

}  // namespace
}  // namespace kelvaned
