#include "sim/device/device.h"

#include <filesystem>
#include <fstream>

#include "platform/foundation/system.h"

namespace sim {

const char* callStateName(CallState s) {
  switch (s) {
    case CallState::Dialing:
      return "dialing";
    case CallState::Incoming:
      return "incoming";
    case CallState::Active:
      return "active";
    case CallState::Held:
      return "held";
    case CallState::None:
      break;
  }
  return "none";
}

reach::Flags reachabilityOf(const LinkState& link) {
  reach::Flags f;
  if (link.wifiPower && link.associated && link.internet) {
    f.reachable = true;
  } else if (link.cellularData && !link.airplane) {
    f.reachable = true;
    f.isWWAN = true;
  }
  return f;
}

Device& Device::shared() {
  static Device* d = new Device;  // lives for the whole process
  return *d;
}

// Hosts that load this library answer from the simulated phone.
[[maybe_unused]] static const bool kRegistered = (host::setDevice(&Device::shared()), true);

void Device::reset() {
  {
    std::lock_guard lock(mutex_);
    wifiPower_ = true;
    associated_ = internet_ = false;
    airplane_ = tethering_ = ac_ = false;
    call_ = CallState::None;
    downloads_ = faceTime_ = 0;
    apps_.clear();
    myWi_ = false;
    for (bool& m : myWiModes_) m = false;
    locked_ = false;
    lockState_.reset();
  }
  ct::setRadio(ct::RadioState{});
  ct::setCalls({});
  publishReachability();
}

void Device::setRadio(const ct::RadioState& state) {
  ct::setRadio(state);
  publishReachability();
}

void Device::watchRadio(std::function<void(const ct::SetterCall&)> listener) {
  ct::setObserver([this, listener = std::move(listener)](const ct::SetterCall& call) {
    if (listener) listener(call);
    publishReachability();
  });
}

bool Device::wifiPower() const {
  std::lock_guard lock(mutex_);
  return wifiPower_;
}

bool Device::associated() const {
  std::lock_guard lock(mutex_);
  return associated_;
}

bool Device::internet() const {
  std::lock_guard lock(mutex_);
  return associated_ && internet_;
}

bool Device::setWifiPower(bool on) {
  bool changed;
  {
    std::lock_guard lock(mutex_);
    changed = wifiPower_ != on;
    wifiPower_ = on;
    if (!on) associated_ = internet_ = false;
  }
  publishReachability();
  return changed;
}

bool Device::join(bool internet) {
  {
    std::lock_guard lock(mutex_);
    if (!wifiPower_) return false;
    associated_ = true;
    internet_ = internet;
  }
  publishReachability();
  return true;
}

void Device::leave() {
  {
    std::lock_guard lock(mutex_);
    associated_ = internet_ = false;
  }
  publishReachability();
}

bool Device::airplane() const {
  std::lock_guard lock(mutex_);
  return airplane_;
}

void Device::setAirplane(bool on) {
  {
    std::lock_guard lock(mutex_);
    airplane_ = on;
  }
  publishReachability();
}

bool Device::tethering() const {
  std::lock_guard lock(mutex_);
  return tethering_;
}

void Device::setTethering(bool on) {
  std::lock_guard lock(mutex_);
  tethering_ = on;
}

bool Device::onAC() const {
  std::lock_guard lock(mutex_);
  return ac_;
}

void Device::setOnAC(bool on) {
  std::lock_guard lock(mutex_);
  ac_ = on;
}

CallState Device::call() const {
  std::lock_guard lock(mutex_);
  return call_;
}

void Device::setCall(CallState state) {
  {
    std::lock_guard lock(mutex_);
    call_ = state;
  }
  host::listInCallCenter(state);
}

int Device::downloads() const {
  std::lock_guard lock(mutex_);
  return downloads_;
}

void Device::setDownloads(int n) {
  std::lock_guard lock(mutex_);
  downloads_ = n;
}

int Device::faceTime() const {
  std::lock_guard lock(mutex_);
  return faceTime_;
}

void Device::setFaceTime(int n) {
  std::lock_guard lock(mutex_);
  faceTime_ = n;
}

void Device::setApp(const std::string& bundleId, int state, std::optional<bool> switcher) {
  std::lock_guard lock(mutex_);
  for (AppInfo& app : apps_) {
    if (app.bundleId == bundleId) {
      app.state = state;
      if (switcher) app.switcher = *switcher;
      return;
    }
  }
  apps_.push_back(AppInfo{bundleId, state, switcher.value_or(false)});
}

std::vector<AppInfo> Device::apps() const {
  std::lock_guard lock(mutex_);
  return apps_;
}

std::optional<int> Device::appState(const std::string& bundleId) const {
  std::lock_guard lock(mutex_);
  for (const AppInfo& app : apps_) {
    if (app.bundleId == bundleId) return app.state;
  }
  return std::nullopt;
}

bool Device::myWiInstalled() const {
  std::lock_guard lock(mutex_);
  return myWi_;
}

void Device::setMyWiInstalled(bool installed) {
  {
    std::lock_guard lock(mutex_);
    myWi_ = installed;
  }
  if (installed) {
    installFile(kMyWiExecutable, "#!/bin/sh\n# MyWi\n");
  } else {
    removeFile(kMyWiExecutable);
  }
}

bool Device::myWiMode(MyWiMode mode) const {
  std::lock_guard lock(mutex_);
  return myWiModes_[static_cast<int>(mode)];
}

void Device::setMyWiMode(MyWiMode mode, bool on) {
  std::lock_guard lock(mutex_);
  myWiModes_[static_cast<int>(mode)] = on;
}

bool Device::locked() const {
  std::lock_guard lock(mutex_);
  return locked_;
}

void Device::setLocked(bool locked) {
  std::lock_guard lock(mutex_);
  locked_ = locked;
}

std::optional<int> Device::lockState() const {
  std::lock_guard lock(mutex_);
  return lockState_;
}

void Device::setLockState(int state) {
  std::lock_guard lock(mutex_);
  lockState_ = state;
  if (state == 0) locked_ = true;
  if (state == 1) locked_ = false;
}

LinkState Device::link() const {
  LinkState l;
  l.cellularData = ct::radio().dataEnabled;
  std::lock_guard lock(mutex_);
  l.wifiPower = wifiPower_;
  l.associated = associated_;
  l.internet = internet_;
  l.airplane = airplane_;
  return l;
}

void Device::publishReachability() {
  std::lock_guard lock(publishMutex_);
  reach::setFlags(reachabilityOf(link()));
}

bool Device::installFile(const std::string& devicePath, const std::string& contents) {
  std::string path = sys::devicePath(devicePath);
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
  return static_cast<bool>(out);
}

bool Device::removeFile(const std::string& devicePath) {
  std::string path = sys::devicePath(devicePath);
  std::error_code ec;
  return !path.empty() && std::filesystem::remove(path, ec);
}

}  // namespace sim
