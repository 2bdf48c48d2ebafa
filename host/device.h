// The phone behind the SpringBoard host surface: what the classes the hook library looks up
// by name answer from. The simulated device is one implementation, the Linux host's D-Bus
// device the other. The radio itself is not here: it is CoreTelephony's model, which each
// device keeps up to date and whose setter calls it watches.
//
// Every member is called from any thread: the main thread (which also reports Wi-Fi power
// changes) and the unlock restore's worker.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace host {

enum class CallState { None, Dialing, Incoming, Active, Held };

enum class MyWiMode { WiFi, USB, Bluetooth };

struct AppInfo {
  std::string bundleId;
  int state = 0;
  bool switcher = false;  // listed in the app switcher's model
};

class Device {
 public:
  virtual ~Device() = default;

  virtual bool wifiPower() const = 0;
  virtual bool associated() const = 0;  // joined to a network
  virtual bool airplane() const = 0;
  virtual bool tethering() const = 0;
  // The tethering pane's switch.
  virtual void setTethering(bool on) = 0;
  virtual bool onAC() const = 0;  // on external power
  virtual CallState call() const = 0;
  virtual int downloads() const = 0;
  virtual int faceTime() const = 0;
  virtual std::vector<AppInfo> apps() const = 0;  // in the order they were first added
  virtual std::optional<int> appState(const std::string& bundleId) const = 0;
  virtual bool myWiInstalled() const = 0;
  virtual bool myWiMode(MyWiMode mode) const = 0;

  // The lock state as SpringBoard's lock controllers record it.
  virtual bool locked() const = 0;
  virtual void setLocked(bool locked) = 0;
  // The last _setLockState: argument: 0 locks, 1 unlocks.
  virtual void setLockState(int state) = 0;

  // SpringBoard's own implementation of a message that changes nothing on the phone ran:
  // "init", "lockAfterCall" or "_powerStateDidChange". A device may note it; most ignore it.
  virtual void ranMessage(const char* selector) { (void)selector; }
};

// Lists a call in CoreTelephony's call center as the phone does (active and held calls as
// connected); every device calls it when its call changes.
void listInCallCenter(CallState call);

// The device the host surface answers from; one per process. Without one, every query
// answers NO, zero or nothing.
void setDevice(Device* device);
Device* currentDevice();

}  // namespace host
