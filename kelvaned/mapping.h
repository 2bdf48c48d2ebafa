// How the phone's services read as the device the host surface answers from, and what the
// saver's rates and data switch become on them. No D-Bus here: the D-Bus device fills these
// records from the services and acts on the answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/device.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/network/reachability.h"

namespace kelvaned {

// ---- ModemManager's modes ----

inline constexpr uint32_t kModeNone = 0;
inline constexpr uint32_t kMode2G = 2;
inline constexpr uint32_t kMode3G = 4;
inline constexpr uint32_t kMode4G = 8;

// A (allowed, preferred) pair of CurrentModes and SupportedModes.
struct Modes {
  uint32_t allowed = kModeNone;
  uint32_t preferred = kModeNone;
  bool operator==(const Modes&) const = default;
};

// "2G|3G, preferred 3G".
std::string describe(const Modes& m);

// The fastest rate that a set of allowed modes allows (Unknown when it allows none of them).
ct::Rate rateOf(uint32_t allowed);
// The rates a modem can be set to: the fastest rate of each supported pair, slowest first.
std::vector<ct::Rate> ratesOf(const std::vector<Modes>& supported);

// The pair that sets `rate`, from the supported pairs only: 2G is (2G, none), 3G is
// (2G|3G, 3G), 4G is the user's own modes. Where that pair is not supported, the supported
// pair whose fastest mode is that rate; for 4G one that keeps the slower modes and prefers
// 4G, so that calls can fall back on phones without voice over LTE. Nothing when no
// supported pair fits.
std::optional<Modes> modesFor(ct::Rate rate, const std::vector<Modes>& supported,
                              const std::optional<Modes>& own);

// ---- NetworkManager ----

inline constexpr uint32_t kConnectivityUnknown = 0;
inline constexpr uint32_t kConnectivityFull = 4;
inline constexpr uint32_t kActivating = 1;  // NM_ACTIVE_CONNECTION_STATE_ACTIVATING
inline constexpr uint32_t kActivated = 2;   // NM_ACTIVE_CONNECTION_STATE_ACTIVATED
inline constexpr uint32_t kDeviceTypeModem = 8;

inline constexpr const char* kTypeGsm = "gsm";
inline constexpr const char* kTypeWifi = "802-11-wireless";
inline constexpr const char* kTypeVpn = "vpn";

struct ActiveConnection {
  std::string path;
  std::string type;  // connection.type
  uint32_t state = 0;
  std::string connection;      // the settings object
  std::string uuid;            // of the settings
  std::string specificObject;  // for a VPN: the active connection it runs over
  std::string wifiMode;        // 802-11-wireless.mode: "infrastructure", "ap", "adhoc"
  std::string ipv4Method;      // ipv4.method, "shared" for a hotspot
  std::vector<std::string> devices;
};

struct NetworkState {
  uint32_t connectivity = kConnectivityUnknown;
  std::string primaryConnection;  // "/" or empty for none
  std::string primaryType;
  bool wirelessEnabled = false;
  bool wwanEnabled = false;
  std::vector<ActiveConnection> active;
  std::vector<std::string> modemDevices;  // devices of type modem
};

// A Wi-Fi connection that shares the phone's connection: access-point mode or ipv4 "shared".
bool isHotspot(const ActiveConnection& c);

struct Link {
  reach::Flags reach;
  bool wifiPower = false;
  bool associated = false;    // an activated Wi-Fi connection in infrastructure mode
  bool tethering = false;     // an activated hotspot
  bool cellularData = false;  // an activated gsm connection
  bool airplane = false;      // Wi-Fi and mobile broadband both switched off
};

// Reachable with FULL connectivity, or UNKNOWN with an activated primary connection (the
// connectivity check is off). Through cellular when the primary connection, or the one a VPN
// runs over, is of type gsm.
Link linkOf(const NetworkState& n);

// ---- ModemManager's calls ----

// A call's MMCallState as SpringBoard's telephony manager tells it; None when it has ended
// or is unknown. Of several calls the one that matters most: active, held, dialing, incoming.
host::CallState callOf(const std::vector<uint32_t>& states);

}  // namespace kelvaned
