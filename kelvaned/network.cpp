#include "kelvaned/network.h"

#include "host/surface.h"
#include "platform/foundation/runloop.h"
#include "platform/network/reachability.h"

namespace kelvaned {
namespace {

constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNMActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kNMDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kNMSettings = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kNMSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kNMConnection = "org.freedesktop.NetworkManager.Settings.Connection";

std::string errorText(const sdbus::Error& e) {
  return e.getName() + ": " + e.getMessage();
}

}  // namespace

NetworkService::NetworkService(Context& ctx)
    : Service(ctx, {.name = kNM,
                    .title = "NetworkManager",
                    .inert = "Wi-Fi, connectivity, tethering and cellular data are left alone",
                    .optional = false}) {}

NetworkService::Published NetworkService::published() const {
  std::lock_guard lock(mutex_);
  return published_;
}

void NetworkService::read() {
  Props props = getAll(kNMPath, kNM);
  NetworkState n;
  n.connectivity = value<uint32_t>(props, "Connectivity", kConnectivityUnknown);
  n.primaryConnection = pathValue(props, "PrimaryConnection");
  n.primaryType = value<std::string>(props, "PrimaryConnectionType", "");
  n.wirelessEnabled = value<bool>(props, "WirelessEnabled", false);
  n.wwanEnabled = value<bool>(props, "WwanEnabled", false);
  for (const auto& a : value<std::vector<sdbus::ObjectPath>>(props, "ActiveConnections", {})) {
    const std::optional<Props> read = readObject(a, kNMActive);
    if (!read) continue;
    const Props& ap = *read;
    ActiveConnection c;
    c.path = a;
    c.type = value<std::string>(ap, "Type", "");
    c.state = value<uint32_t>(ap, "State", 0);
    c.connection = pathValue(ap, "Connection");
    c.uuid = value<std::string>(ap, "Uuid", "");
    c.specificObject = pathValue(ap, "SpecificObject");
    for (const auto& d : value<std::vector<sdbus::ObjectPath>>(ap, "Devices", {})) {
      c.devices.push_back(d);
    }
    if (c.type == kTypeWifi && c.connection != "/") {
      const Settings settings = connectionSettings(c.connection).value_or(Settings{});
      auto wifi = settings.find("802-11-wireless");
      if (wifi != settings.end()) c.wifiMode = value<std::string>(wifi->second, "mode", "");
      auto ipv4 = settings.find("ipv4");
      if (ipv4 != settings.end()) c.ipv4Method = value<std::string>(ipv4->second, "method", "");
    }
    n.active.push_back(std::move(c));
  }
  for (const auto& d : value<std::vector<sdbus::ObjectPath>>(props, "Devices", {})) {
    const std::optional<Props> device = readObject(d, kNMDevice);
    if (device && value<uint32_t>(*device, "DeviceType", 0) == kDeviceTypeModem) {
      n.modemDevices.push_back(d);
    }
  }
  tell(true);
  modemDevices_ = n.modemDevices;
  gsmActive_.clear();
  for (const ActiveConnection& c : n.active) {
    if (c.type == kTypeGsm) gsmActive_.push_back(c);
  }
  const Link link = linkOf(n);
  cellularData_ = link.cellularData;
  {
    std::lock_guard lock(mutex_);
    published_ = {.wifiPower = link.wifiPower,
                  .associated = link.associated,
                  .tethering = link.tethering,
                  .airplane = link.airplane};
  }
  ct::updateRadio([&link](ct::RadioState& radio) { radio.dataEnabled = link.cellularData; });
  reach::setFlags(link.reach);
  // SpringBoard tells its Wi-Fi manager of a power change after the network has followed.
  if (lastWifiPower_ && *lastWifiPower_ != link.wifiPower) {
    dispatchMainAsync([] { host::sendPowerStateDidChange(); });
  }
  lastWifiPower_ = link.wifiPower;
}

std::optional<Props> NetworkService::readObject(const std::string& path, const char* iface) {
  try {
    return getAll(path, iface);
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

std::optional<Settings> NetworkService::connectionSettings(const std::string& connection) {
  try {
    Settings settings;
    proxy(connection)
        ->callMethod("GetSettings")
        .onInterface(kNMConnection)
        .withTimeout(ctx_.timeoutUs())
        .storeResultsTo(settings);
    return settings;
  } catch (const sdbus::Error&) {
    return std::nullopt;
  }
}

bool NetworkService::change(const std::string& what, const std::function<void()>& make) {
  if (ctx_.options.dryRun) {
    ctx_.log("would call NetworkManager " + what);
    return true;
  }
  try {
    make();
    return true;
  } catch (const sdbus::Error& e) {
    if (!refusalTold_) {
      refusalTold_ = true;
      ctx_.log("NetworkManager refused " + what + " (" + errorText(e) +
               "); the next switch tries again");
    }
    return false;
  }
}

bool NetworkService::setAutoconnect(bool on) {
  // The device's in-memory switch keeps it from connecting again; saved profiles stay as
  // the user made them.
  for (const std::string& device : modemDevices_) {
    const bool ok =
        change("Set Autoconnect=" + std::string(on ? "true" : "false") + " on " + device, [&] {
          proxy(device)
              ->callMethod("Set")
              .onInterface(kProperties)
              .withArguments(std::string(kNMDevice), std::string("Autoconnect"), sdbus::Variant(on))
              .withTimeout(ctx_.timeoutUs())
              .storeResultsTo();
        });
    if (!ok) return false;
  }
  return true;
}

bool NetworkService::switchData(bool on) {
  if (!present()) return true;
  SavedState& saved = ctx_.saved;
  // Data on only undoes a data-off of ours: data the user had off stays off, at an unlock as
  // at the stop.
  if (on && !saved.dataOff) return true;
  if (!on && gsmActive_.empty()) return true;
  auto manager = proxy(kNMPath);
  if (!setAutoconnect(on)) return false;
  if (!on) {
    // Written first, as for the modes.
    const SavedState before = saved;
    saved.dataOff = true;
    if (!gsmActive_.front().uuid.empty()) saved.connection = gsmActive_.front().uuid;
    ctx_.save();
    bool any = false;
    for (const ActiveConnection& c : gsmActive_) {
      if (!change("DeactivateConnection(" + c.path + ")", [&] {
            manager->callMethod("DeactivateConnection")
                .onInterface(kNM)
                .withArguments(sdbus::ObjectPath(c.path))
                .withTimeout(ctx_.timeoutUs())
                .storeResultsTo();
          })) {
        if (!any) {
          // Nothing went down: nothing is left half-done.
          setAutoconnect(true);
          saved = before;
          ctx_.save();
        }
        return false;
      }
      any = true;
    }
    refusalTold_ = false;
    return true;
  }
  if (!cellularData_) {
    const std::string connection = gsmConnection();
    if (connection.empty()) {
      ctx_.once("no saved mobile broadband connection to switch cellular data on with");
    } else {
      const std::string device = modemDevices_.empty() ? "/" : modemDevices_.front();
      if (!change("ActivateConnection(" + connection + ", " + device + ", /)", [&] {
            sdbus::ObjectPath active;
            manager->callMethod("ActivateConnection")
                .onInterface(kNM)
                .withArguments(sdbus::ObjectPath(connection), sdbus::ObjectPath(device),
                               sdbus::ObjectPath("/"))
                .withTimeout(ctx_.timeoutUs())
                .storeResultsTo(active);
          })) {
        return false;
      }
    }
  }
  saved.dataOff = false;
  ctx_.save();
  refusalTold_ = false;
  return true;
}

std::string NetworkService::gsmConnection() {
  auto settings = proxy(kNMSettingsPath);
  const std::string& uuid = ctx_.saved.connection;
  if (!uuid.empty()) {
    try {
      sdbus::ObjectPath found;
      settings->callMethod("GetConnectionByUuid")
          .onInterface(kNMSettings)
          .withArguments(uuid)
          .withTimeout(ctx_.timeoutUs())
          .storeResultsTo(found);
      return found;
    } catch (const sdbus::Error& e) {
      ctx_.log("the mobile broadband connection " + uuid + " that the saver switched off is not " +
               "to be found (" + errorText(e) + "); using the first saved one");
    }
  }
  try {
    std::vector<sdbus::ObjectPath> all;
    settings->callMethod("ListConnections")
        .onInterface(kNMSettings)
        .withTimeout(ctx_.timeoutUs())
        .storeResultsTo(all);
    for (const auto& c : all) {
      const Settings s = connectionSettings(c).value_or(Settings{});
      auto conn = s.find("connection");
      if (conn != s.end() && value<std::string>(conn->second, "type", "") == kTypeGsm) return c;
    }
  } catch (const sdbus::Error& e) {
    ctx_.log("cannot list NetworkManager's saved connections (" + errorText(e) + ")");
  }
  return {};
}

}  // namespace kelvaned
