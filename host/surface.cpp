#include "host/surface.h"

#include <map>
#include <mutex>

#include "host/device.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/values.h"
#include "platform/uikit/uidevice.h"

namespace host {
namespace {

// Answers for a host that has no device yet: nothing is on, locked or running.
class NoDevice final : public Device {
 public:
  bool wifiPower() const override { return false; }
  bool associated() const override { return false; }
  bool airplane() const override { return false; }
  bool tethering() const override { return false; }
  void setTethering(bool) override {}
  bool onAC() const override { return false; }
  CallState call() const override { return CallState::None; }
  int downloads() const override { return 0; }
  int faceTime() const override { return 0; }
  std::vector<AppInfo> apps() const override { return {}; }
  std::optional<int> appState(const std::string&) const override { return std::nullopt; }
  bool myWiInstalled() const override { return false; }
  bool myWiMode(MyWiMode) const override { return false; }
  bool locked() const override { return false; }
  void setLocked(bool) override {}
  void setLockState(int) override {}
};

Device& device() {
  static NoDevice none;
  Device* d = currentDevice();
  return d ? *d : none;
}

id autoreleased(Ref<> value) {
  return objc_autorelease(value.release());
}

id answer(bool b) {
  return autoreleased(boolean(b));
}

// One shared object per class, created on first use and kept for the process.
id sharedOf(const char* className) {
  static std::mutex mutex;
  static auto* objects = new std::map<std::string, id>;
  std::lock_guard lock(mutex);
  id& obj = (*objects)[className];
  if (!obj) obj = class_createInstance(objc_getClass(className));
  return obj;
}

// ---- SBApplication ----

class Application : public objc_object {
 public:
  Application(Class cls, std::string bundleId) : objc_object(cls), bundleId(std::move(bundleId)) {}
  const std::string bundleId;
};

Class applicationClass() {
  static Class cls = [] {
    Class c = objc_defineClass("SBApplication", NSObjectClass());
    objc::addMethod(
        c, "applicationState", +[](id self, SEL) -> int {
          auto* app = objc::as<Application>(self);
          return app ? device().appState(app->bundleId).value_or(0) : 0;
        });
    objc::addMethod(
        c, "bundleIdentifier", +[](id self, SEL) -> id {
          auto* app = objc::as<Application>(self);
          return app ? autoreleased(str(app->bundleId)) : nullptr;
        });
    return c;
  }();
  return cls;
}

// The application object of an installed app (one per identifier, kept), else nullptr.
id applicationFor(id bundleIdentifier) {
  auto name = stringValue(bundleIdentifier);
  if (!name || !device().appState(*name)) return nullptr;
  static std::mutex mutex;
  static auto* objects = new std::map<std::string, id>;
  std::lock_guard lock(mutex);
  id& obj = (*objects)[*name];
  if (!obj) obj = new Application(applicationClass(), *name);
  return obj;
}

id identifiers(bool switcherOnly) {
  std::vector<Ref<>> ids;
  for (const AppInfo& app : device().apps()) {
    if (!switcherOnly || app.switcher) ids.emplace_back(str(app.bundleId));
  }
  return autoreleased(NSArray::make(std::move(ids)));
}

// ---- Classes ----

Class define(const char* name) {
  return objc_defineClass(name, NSObjectClass());
}

void defineWiFiManager() {
  Class c = define("SBWiFiManager");
  objc::addClassMethod(
      c, "sharedInstance", +[](id, SEL) -> id { return sharedOf("SBWiFiManager"); });
  objc::addMethod(
      c, "wiFiEnabled", +[](id, SEL) -> BOOL { return device().wifiPower(); });
  objc::addMethod(
      c, "isAssociated", +[](id, SEL) -> BOOL { return device().associated(); });
  objc::addMethod(
      c, "_powerStateDidChange", +[](id, SEL) { device().ranMessage("_powerStateDidChange"); });
}

void defineAwayController() {
  Class c = define("SBAwayController");
  objc::addClassMethod(
      c, "sharedAwayController", +[](id, SEL) -> id { return sharedOf("SBAwayController"); });
  objc::addMethod(
      c, "isLocked", +[](id, SEL) -> BOOL { return device().locked(); });
  objc::addMethod(
      c, "lock", +[](id, SEL) { device().setLocked(true); });
  objc::addMethod(
      c, "_sendToDeviceLockOwnerDeviceUnlockSucceeded",
      +[](id, SEL) { device().setLocked(false); });
}

void defineDeviceLockController() {
  Class c = define("SBDeviceLockController");
  objc::addClassMethod(
      c, "sharedController", +[](id, SEL) -> id { return sharedOf("SBDeviceLockController"); });
  objc::addMethod(
      c, "_setLockState:", +[](id, SEL, int state) { device().setLockState(state); });
  objc::addMethod(
      c, "isLocked", +[](id, SEL) -> BOOL { return device().locked(); });
}

void defineUIController() {
  Class c = define("SBUIController");
  objc::addClassMethod(
      c, "sharedInstance", +[](id, SEL) -> id { return sharedOf("SBUIController"); });
  objc::addMethod(
      c, "isOnAC", +[](id, SEL) -> BOOL { return device().onAC(); });
}

void defineTelephonyManager() {
  Class c = define("SBTelephonyManager");
  objc::addClassMethod(
      c, "sharedTelephonyManager", +[](id, SEL) -> id { return sharedOf("SBTelephonyManager"); });
  objc::addMethod(
      c, "outgoingCallExists",
      +[](id, SEL) -> BOOL { return device().call() == CallState::Dialing; });
  objc::addMethod(
      c, "incomingCallExists",
      +[](id, SEL) -> BOOL { return device().call() == CallState::Incoming; });
  objc::addMethod(
      c, "activeCallExists", +[](id, SEL) -> BOOL { return device().call() == CallState::Active; });
  objc::addMethod(
      c, "heldCallExists", +[](id, SEL) -> BOOL { return device().call() == CallState::Held; });
  objc::addMethod(
      c, "isInAirplaneMode", +[](id, SEL) -> BOOL { return device().airplane(); });
  objc::addMethod(
      c, "isNetworkTethering", +[](id, SEL) -> id { return answer(device().tethering()); });
  objc::addMethod(
      c, "faceTimeAudioCallCount",
      +[](id, SEL) -> id { return autoreleased(num(device().faceTime())); });
}

void defineDownloadController() {
  Class c = define("SBDownloadController");
  objc::addClassMethod(
      c, "sharedInstance", +[](id, SEL) -> id { return sharedOf("SBDownloadController"); });
  objc::addMethod(
      c, "currentDownloads", +[](id, SEL) -> id {
        std::vector<Ref<>> downloads;
        for (int i = 0; i < device().downloads(); ++i) {
          downloads.emplace_back(str("download-" + std::to_string(i + 1)));
        }
        return autoreleased(NSArray::make(std::move(downloads)));
      });
}

void defineApplicationController() {
  applicationClass();
  Class c = define("SBApplicationController");
  objc::addClassMethod(
      c, "sharedInstance", +[](id, SEL) -> id { return sharedOf("SBApplicationController"); });
  objc::addMethod(
      c, "allBundleIdentifiers", +[](id, SEL) -> id { return identifiers(false); });
  objc::addMethod(
      c, "applicationWithBundleIdentifier:", +[](id, SEL, id bundleId) -> id {
        return applicationFor(bundleId);
      });
  objc::addMethod(
      c, "applicationsWithBundleIdentifier:", +[](id, SEL, id bundleId) -> id {
        std::vector<Ref<>> apps;
        if (id app = applicationFor(bundleId)) apps.emplace_back(app);
        return autoreleased(NSArray::make(std::move(apps)));
      });
}

void defineAppSwitcher() {
  Class model = define("SBAppSwitcherModel");
  objc::addMethod(
      model, "identifiers", +[](id, SEL) -> id { return identifiers(true); });
  Class c = define("SBAppSwitcherController");
  objc::addClassMethod(
      c, "sharedInstance", +[](id, SEL) -> id { return sharedOf("SBAppSwitcherController"); });
  objc::addMethod(
      c, "model", +[](id, SEL) -> id { return sharedOf("SBAppSwitcherModel"); });
}

void defineSpringBoard() {
  Class c = define("SpringBoard");
  objc::addMethod(
      c, "init", +[](id self, SEL) -> id {
        device().ranMessage("init");
        return self;
      });
  objc::addMethod(
      c, "lockAfterCall", +[](id, SEL) { device().ranMessage("lockAfterCall"); });
}

std::atomic<bool> gDeviceLock{false};
std::atomic<id> gApplication{nullptr};

}  // namespace

float versionNumber(const std::string& systemVersion) {
  return str(systemVersion)->floatValue();
}

void registerClasses(const std::string& systemVersion) {
  uidevice::setSystemVersion(systemVersion);
  UIDeviceClass();
  CTCallCenterClass();
  const float version = versionNumber(systemVersion);
  gDeviceLock.store(version >= 7.0f);
  defineWiFiManager();
  if (version < 7.0f) {
    defineAwayController();
  } else {
    defineDeviceLockController();
  }
  defineUIController();
  defineTelephonyManager();
  defineDownloadController();
  defineApplicationController();
  if (version < 8.0f) defineAppSwitcher();
  defineSpringBoard();
}

void registerMyWiSettings() {
  static std::once_flag once;
  std::call_once(once, [] {
    Class c = define("MyWiSettings");
    objc::addClassMethod(
        c, "sharedInstance", +[](id, SEL) -> id {
          return device().myWiInstalled() ? sharedOf("MyWiSettings") : nullptr;
        });
    objc::addMethod(
        c, "settings", +[](id, SEL) -> id {
          auto entry = [](MyWiMode mode) -> Ref<> {
            return NSDictionary::make({{"Enabled", boolean(device().myWiMode(mode))}});
          };
          return autoreleased(NSDictionary::make({{"WiFi", entry(MyWiMode::WiFi)},
                                                  {"USB", entry(MyWiMode::USB)},
                                                  {"Bluetooth", entry(MyWiMode::Bluetooth)}}));
        });
  });
}

id createApplication() {
  if (id app = gApplication.load()) return app;
  id allocated = objc::sendClass<id>("SpringBoard", "alloc");
  id app = objc::send<id>(allocated, "init");  // kept for the life of the process
  gApplication.store(app);
  return app;
}

id application() {
  return gApplication.load();
}

void sendLock() {
  if (gDeviceLock.load()) {
    objc::send<void, int>(objc::sendClass<id>("SBDeviceLockController", "sharedController"),
                          "_setLockState:", 0);
  } else {
    objc::send<void>(objc::sendClass<id>("SBAwayController", "sharedAwayController"), "lock");
  }
}

void sendUnlock() {
  if (gDeviceLock.load()) {
    objc::send<void, int>(objc::sendClass<id>("SBDeviceLockController", "sharedController"),
                          "_setLockState:", 1);
  } else {
    objc::send<void>(objc::sendClass<id>("SBAwayController", "sharedAwayController"),
                     "_sendToDeviceLockOwnerDeviceUnlockSucceeded");
  }
}

bool sendLockState(int state) {
  if (!gDeviceLock.load()) return false;
  objc::send<void, int>(objc::sendClass<id>("SBDeviceLockController", "sharedController"),
                        "_setLockState:", state);
  return true;
}

void sendPowerStateDidChange() {
  objc::send<void>(objc::sendClass<id>("SBWiFiManager", "sharedInstance"), "_powerStateDidChange");
}

void sendLockAfterCall() {
  if (id app = application()) objc::send<void>(app, "lockAfterCall");
}

bool hasDeviceLockController() {
  return gDeviceLock.load();
}

}  // namespace host
