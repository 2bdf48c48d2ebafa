// NetworkManager: Wi-Fi power, the joined network, the hotspot, airplane mode, connectivity
// and cellular data. It reads the manager, its active connections and its devices, publishes
// what the host surface answers from, and switches cellular data.
#pragma once

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvaned/mapping.h"
#include "kelvaned/service.h"

namespace kelvaned {

class NetworkService final : public Service {
 public:
  explicit NetworkService(Context& ctx);

  // Switches cellular data: off deactivates the active gsm connections while the modem
  // devices' Autoconnect is off; on activates the one the saver deactivated again. False
  // when NetworkManager refused a call; a switch-off refused before any connection went
  // down puts Autoconnect and the state file back as they were.
  bool switchData(bool on);

  // A mobile broadband connection is active (up or on its way up or down).
  bool gsmUp() const { return !gsmActive_.empty(); }
  // A mobile broadband connection is still on its way up (the modem dialling).
  bool gsmDialling() const {
    return std::any_of(gsmActive_.begin(), gsmActive_.end(),
                       [](const ActiveConnection& c) { return c.state == kActivating; });
  }

  // What the host surface answers from, from any thread.
  struct Published {
    bool wifiPower = false;
    bool associated = false;
    bool tethering = false;
    bool airplane = false;
  };
  Published published() const;

 protected:
  void read() override;

 private:
  // The properties of an object NetworkManager listed, or nothing when it went away since
  // (an active connection that ended, a device removed: the list's own change follows).
  std::optional<Props> readObject(const std::string& path, const char* iface);
  // The settings of a saved connection, or nothing when it went away since.
  std::optional<Settings> connectionSettings(const std::string& connection);
  // The gsm connection to activate: the one the saver deactivated, else the first saved one.
  // Empty when there is none.
  std::string gsmConnection();
  // Sets the modem devices' in-memory Autoconnect; false when a call was refused.
  bool setAutoconnect(bool on);
  // One NetworkManager call that changes something: logged instead in a dry run. A refusal
  // is logged once until a switch succeeds again; the next switch tries again. False when it
  // was refused.
  bool change(const std::string& what, const std::function<void()>& make);

  std::vector<std::string> modemDevices_;
  std::vector<ActiveConnection> gsmActive_;
  bool cellularData_ = false;
  std::optional<bool> lastWifiPower_;
  bool refusalTold_ = false;  // a refusal was logged since the last switch made

  mutable std::mutex mutex_;
  Published published_;  // under mutex_
};

}  // namespace kelvaned
