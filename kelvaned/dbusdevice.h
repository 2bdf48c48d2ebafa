// The real phone behind the host surface, reached over D-Bus: logind for the lock, NetworkManager
// for Wi-Fi, connectivity, tethering, airplane mode and cellular data, ModemManager for the
// maximum data rate and the calls, UPower for external power, and gnome-settings-daemon's
// airplane mode on the session bus where it runs.
//
// One thread of its own owns the bus connections and makes every call; each service is a class
// of its own (modem.h, network.h, session.h, power.h, airplane.h) whose signals mark what to
// read again, and what changed reaches the hook library as SpringBoard would tell it, on the
// main run loop. CoreTelephony's setter calls are queued to that thread: only the latest rate
// and data switch count. A service that is absent or vanishes leaves its part inert with one
// log line and is picked up again when it comes back; a refusal is logged once and the next
// change tries again.
#pragma once

#include <memory>
#include <string>

#include "host/device.h"
#include "kelvaned/context.h"
#include "platform/coretelephony/coretelephony.h"

namespace kelvaned {

class DbusDevice final : public host::Device {
 public:
  explicit DbusDevice(DeviceOptions options);
  ~DbusDevice() override;

  // Starts the thread and waits at most `limit` seconds for its first look at every service.
  void start(double limit);
  // A CoreTelephony setter call of the hook library, from any thread.
  void onSetter(const ct::SetterCall& call);
  // Makes what is still queued (the give-back), then ends the thread. Data comes back at once;
  // modes held back by a call wait for its end, at most the stop timeout.
  void stop();

  bool wifiPower() const override;
  bool associated() const override;
  bool airplane() const override;
  bool tethering() const override;
  void setTethering(bool on) override;
  bool onAC() const override;
  host::CallState call() const override;
  int downloads() const override { return 0; }
  int faceTime() const override { return 0; }
  std::vector<host::AppInfo> apps() const override { return {}; }
  std::optional<int> appState(const std::string&) const override { return std::nullopt; }
  bool myWiInstalled() const override { return false; }
  bool myWiMode(host::MyWiMode) const override { return false; }
  bool locked() const override;
  void setLocked(bool locked) override;
  void setLockState(int state) override;

  // The modes in force on the modem and why, from any thread (DeviceOptions'
  // modemStatusChanged tells each change).
  ModemStatus modemStatus() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvaned
