// The simulated phone: the truth the host classes answer from. Radio, Wi-Fi power and
// association, the internet behind the joined network, airplane mode, tethering, external
// power, the one call, downloads, apps, FaceTime, the MyWi app and the lock state.
//
// Reachability of the probe host is derived from this state and handed to the connectivity
// monitor stand-in after every change, including the radio changes the hook library makes
// through CoreTelephony's setters. Every member is safe to use from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/device.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/network/reachability.h"

namespace sim {

using host::AppInfo;
using host::CallState;
using host::MyWiMode;
const char* callStateName(CallState s);

// Everything reachability depends on.
struct LinkState {
  bool wifiPower = true;
  bool associated = false;
  bool internet = false;  // the joined network reaches the internet
  bool cellularData = true;
  bool airplane = false;
};

// Through Wi-Fi when joined to a network with internet; else through cellular when data is
// on outside airplane mode; else unreachable.
reach::Flags reachabilityOf(const LinkState& link);

// The host device of the simulator: registered with the host surface when this library is
// loaded.
class Device final : public host::Device {
 public:
  static Device& shared();

  // Puts everything back to the state of a new phone (radio included); for tests.
  void reset();

  // ---- Radio (kept by CoreTelephony's model) ----
  ct::RadioState radio() const { return ct::radio(); }
  // A change from outside the hook library: not a setter call.
  void setRadio(const ct::RadioState& state);
  // Installs the CoreTelephony observer: every setter call goes to `listener` (may be empty)
  // and then updates reachability. Calls come on the thread that made them.
  void watchRadio(std::function<void(const ct::SetterCall&)> listener);

  // ---- Wi-Fi ----
  bool wifiPower() const override;
  bool associated() const override;
  bool internet() const;
  // Answers whether the power changed. Switching off also leaves the joined network.
  bool setWifiPower(bool on);
  // False (nothing changes) while Wi-Fi is off.
  bool join(bool internet);
  void leave();

  // ---- The rest of the phone ----
  bool airplane() const override;
  void setAirplane(bool on);
  bool tethering() const override;
  void setTethering(bool on) override;
  bool onAC() const override;
  void setOnAC(bool on);
  CallState call() const override;
  void setCall(CallState state);
  int downloads() const override;
  void setDownloads(int n);
  int faceTime() const override;
  void setFaceTime(int n);

  // Adds the app or changes it; `switcher` unset keeps what an existing app had.
  void setApp(const std::string& bundleId, int state, std::optional<bool> switcher);
  std::vector<AppInfo> apps() const override;  // in the order they were first added
  std::optional<int> appState(const std::string& bundleId) const override;

  // MyWi: installing writes its executable under the device root, removing deletes it.
  bool myWiInstalled() const override;
  void setMyWiInstalled(bool installed);
  bool myWiMode(MyWiMode mode) const override;
  void setMyWiMode(MyWiMode mode, bool on);

  // ---- Lock state as SpringBoard's lock controllers record it ----
  bool locked() const override;
  void setLocked(bool locked) override;
  std::optional<int> lockState() const;  // the last _setLockState: argument
  void setLockState(int state) override;

  // ---- Reachability ----
  LinkState link() const;
  reach::Flags reachability() const { return reachabilityOf(link()); }
  // Hands the derived flags to the monitor stand-in, which reports a change to monitors.
  void publishReachability();

  // Writes or deletes a file at a device path ("/Applications/..."); false on failure.
  static bool installFile(const std::string& devicePath, const std::string& contents);
  static bool removeFile(const std::string& devicePath);

  static constexpr const char* kMyWiExecutable = "/Applications/MyWi.app/MyWiCore";

 private:
  Device() = default;
  mutable std::mutex mutex_;
  std::mutex publishMutex_;  // keeps compute-and-publish in one order across threads
  bool wifiPower_ = true;
  bool associated_ = false;
  bool internet_ = false;
  bool airplane_ = false;
  bool tethering_ = false;
  bool ac_ = false;
  CallState call_ = CallState::None;
  int downloads_ = 0;
  int faceTime_ = 0;
  std::vector<AppInfo> apps_;
  bool myWi_ = false;
  bool myWiModes_[3] = {false, false, false};
  bool locked_ = false;
  std::optional<int> lockState_;
};

}  // namespace sim
