// Stub SpringBoard classes for the hook library's unit tests, answering from one state
// record the tests set.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/values.h"

struct StubApp {
  std::string bundleId;
  int state = 0;
  bool inSwitcher = false;
};

struct HostState {
  std::atomic<bool> wifiEnabled{true}, associated{false}, awayLocked{false}, onAC{false};
  std::atomic<bool> outgoing{false}, incoming{false}, held{false}, active{false};
  std::atomic<bool> airplane{false}, tethering{false};
  std::atomic<int> faceTime{0}, downloads{0};
  std::atomic<bool> myWiInstalled{false};
  std::mutex mutex;
  std::vector<StubApp> apps;
  std::map<std::string, bool> myWiModes;  // "WiFi", "USB", "Bluetooth"
  // Messages the stubs' own implementations received, in order.
  std::vector<std::string> received;
  void reset();
};

HostState& host();
// Registers every stub class (once per process).
void registerStubHost();
id stubAwayController();
id stubDeviceLockController();
id stubWiFiManager();
id stubSpringBoard();  // created on first use with [[SpringBoard alloc] init]
std::vector<std::string> takeReceived();
void installMyWi(bool installed);
