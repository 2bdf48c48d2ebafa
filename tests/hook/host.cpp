#include "host.h"

#include <filesystem>
#include <fstream>

#include "platform/foundation/system.h"
#include "tests/support/temp_dir.h"

namespace {

support::RecordingDevice& device() {
  static auto* d = new support::RecordingDevice;  // the surface may answer until the exit
  return *d;
}

const char* kMyWiDir = "/Applications/MyWi.app";

}  // namespace

Answers& phone() {
  return device().answers;
}

void registerHost(const std::string& systemVersion) {
  static bool done = false;
  if (done) return;
  done = true;
  static const support::TempDir deviceRoot("kelvane-hooktest");  // goes when the process exits
  sys::setDeviceRoot(deviceRoot.path());
  host::setDevice(&device());
  if (systemVersion.empty()) {
    host::registerClasses("6.1.3");  // the away controller
    host::registerClasses("7.1");    // the device lock controller and the app switcher
  } else {
    host::registerClasses(systemVersion);
  }
  host::registerMyWiSettings();
}

void resetHost() {
  device().reset();
  std::error_code ec;
  std::filesystem::remove(sys::deviceRoot() + kMyWiDir + "/MyWiCore", ec);
}

std::vector<std::string> takeReceived() {
  return device().takeCalls();
}

id awayController() {
  return objc::sendClass<id>("SBAwayController", "sharedAwayController");
}
id deviceLockController() {
  return objc::sendClass<id>("SBDeviceLockController", "sharedController");
}
id wiFiManager() {
  return objc::sendClass<id>("SBWiFiManager", "sharedInstance");
}
id springBoard() {
  return host::createApplication();
}

void installMyWi(bool installed) {
  std::string dir = sys::deviceRoot() + kMyWiDir;
  std::filesystem::create_directories(dir);
  if (installed) {
    std::ofstream(dir + "/MyWiCore") << "";
  } else {
    std::filesystem::remove(dir + "/MyWiCore");
  }
  phone().myWiInstalled = installed;
}
