#include "kelvaned/mapping.h"

#include <algorithm>

namespace kelvaned {

std::string describe(const Modes& m) {
  auto names = [](uint32_t modes) {
    std::string s;
    for (auto [bit, name] : {std::pair{kMode2G, "2G"}, {kMode3G, "3G"}, {kMode4G, "4G"}}) {
      if (!(modes & bit)) continue;
      if (!s.empty()) s += '|';
      s += name;
    }
    return s.empty() ? std::string("none") : s;
  };
  return names(m.allowed) + ", preferred " + names(m.preferred);
}

ct::Rate rateOf(uint32_t allowed) {
  if (allowed & kMode4G) return ct::Rate::R4G;
  if (allowed & kMode3G) return ct::Rate::R3G;
  if (allowed & kMode2G) return ct::Rate::R2G;
  return ct::Rate::Unknown;
}

std::vector<ct::Rate> ratesOf(const std::vector<Modes>& supported) {
  std::vector<ct::Rate> rates;
  for (ct::Rate r : {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}) {
    if (std::any_of(supported.begin(), supported.end(),
                    [r](const Modes& m) { return rateOf(m.allowed) == r; })) {
      rates.push_back(r);
    }
  }
  return rates;
}

std::optional<Modes> modesFor(ct::Rate rate, const std::vector<Modes>& supported,
                              const std::optional<Modes>& own) {
  auto listed = [&](const Modes& m) {
    return std::find(supported.begin(), supported.end(), m) != supported.end();
  };
  std::optional<Modes> wanted;
  switch (rate) {
    case ct::Rate::R2G:
      wanted = Modes{kMode2G, kModeNone};
      break;
    case ct::Rate::R3G:
      wanted = Modes{kMode2G | kMode3G, kMode3G};
      break;
    case ct::Rate::R4G:
      wanted = own;
      break;
    case ct::Rate::Unknown:
      return std::nullopt;
  }
  if (wanted && listed(*wanted)) return wanted;
  // The supported pair of that rate that best keeps the slower modes and prefers the rate.
  std::optional<Modes> best;
  int bestScore = -1;
  for (const Modes& m : supported) {
    if (rateOf(m.allowed) != rate) continue;
    int score = (m.allowed & kMode2G ? 2 : 0) + (m.allowed & kMode3G ? 2 : 0) +
                (m.preferred == (rate == ct::Rate::R4G   ? kMode4G
                                 : rate == ct::Rate::R3G ? kMode3G
                                                         : kModeNone)
                     ? 1
                     : 0);
    if (score > bestScore) {
      best = m;
      bestScore = score;
    }
  }
  return best;
}

bool isHotspot(const ActiveConnection& c) {
  return c.type == kTypeWifi && (c.wifiMode == "ap" || c.ipv4Method == "shared");
}

Link linkOf(const NetworkState& n) {
  Link l;
  l.wifiPower = n.wirelessEnabled;
  l.airplane = !n.wirelessEnabled && !n.wwanEnabled;
  const ActiveConnection* primary = nullptr;
  auto find = [&](const std::string& path) -> const ActiveConnection* {
    for (const ActiveConnection& c : n.active) {
      if (c.path == path) return &c;
    }
    return nullptr;
  };
  for (const ActiveConnection& c : n.active) {
    // A gsm connection still dialling is data on: a lowering switches it off (once the dial
    // has ended) before it asks for other modes, which the modem's busy port would refuse.
    if (c.type == kTypeGsm && (c.state == kActivating || c.state == kActivated)) {
      l.cellularData = true;
    }
    if (c.state != kActivated) continue;
    if (c.type == kTypeWifi) {
      if (isHotspot(c)) {
        l.tethering = true;
      } else if (c.wifiMode.empty() || c.wifiMode == "infrastructure") {
        l.associated = true;
      }
    }
  }
  if (!n.primaryConnection.empty() && n.primaryConnection != "/") {
    primary = find(n.primaryConnection);
  }
  const bool primaryUp = primary && primary->state == kActivated;
  l.reach.reachable =
      n.connectivity == kConnectivityFull || (n.connectivity == kConnectivityUnknown && primaryUp);
  std::string through = primary ? primary->type : n.primaryType;
  if (through == kTypeVpn && primary) {
    const ActiveConnection* base = find(primary->specificObject);
    through = base ? base->type : std::string();
  }
  l.reach.isWWAN = l.reach.reachable && through == kTypeGsm;
  return l;
}

host::CallState callOf(const std::vector<uint32_t>& states) {
  // MMCallState: 1 dialing, 2 ringing out, 3 ringing in, 4 active, 5 held, 6 waiting.
  auto any = [&](std::initializer_list<uint32_t> wanted) {
    return std::any_of(states.begin(), states.end(), [&](uint32_t s) {
      return std::find(wanted.begin(), wanted.end(), s) != wanted.end();
    });
  };
  if (any({4})) return host::CallState::Active;
  if (any({5})) return host::CallState::Held;
  if (any({1, 2})) return host::CallState::Dialing;
  if (any({3, 6})) return host::CallState::Incoming;
  return host::CallState::None;
}

}  // namespace kelvaned
