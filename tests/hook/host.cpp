#include "host.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/system.h"
#include "tests/support/temp_dir.h"

namespace {

void note(const std::string& m) {
  std::lock_guard lock(host().mutex);
  host().received.push_back(m);
}

id shared(const char* cls) {
  static std::mutex m;
  static auto* objects = new std::map<std::string, id>;  // shared objects live for the process
  std::lock_guard lock(m);
  id& o = (*objects)[cls];
  if (!o) o = class_createInstance(objc_getClass(cls));
  return o;
}

BOOL yes(bool b) {
  return b ? YES : NO;
}

id makeApp(const StubApp& app);

class App : public objc_object {
 public:
  App(Class c, int s) : objc_object(c), state(s) {}
  int state;
};

id makeApp(const StubApp& app) {
  static Class cls = [] {
    Class c = objc_defineClass("SBApplication", NSObjectClass());
    objc::addMethod(
        c, "applicationState", +[](id self, SEL) -> int { return static_cast<App*>(self)->state; });
    return c;
  }();
  return objc_autorelease(new App(cls, app.state));
}

std::vector<StubApp> apps() {
  std::lock_guard lock(host().mutex);
  return host().apps;
}

}  // namespace

HostState& host() {
  static HostState* h = new HostState;
  return *h;
}

void HostState::reset() {
  wifiEnabled = true;
  associated = awayLocked = onAC = false;
  outgoing = incoming = held = active = airplane = tethering = false;
  faceTime = downloads = 0;
  myWiInstalled = false;
  std::lock_guard lock(mutex);
  apps.clear();
  myWiModes.clear();
  received.clear();
  std::error_code ec;
  std::filesystem::remove(sys::deviceRoot() + "/Applications/MyWi.app/MyWiCore", ec);
}

std::vector<std::string> takeReceived() {
  std::lock_guard lock(host().mutex);
  return std::exchange(host().received, {});
}

id stubAwayController() {
  return shared("SBAwayController");
}
id stubDeviceLockController() {
  return shared("SBDeviceLockController");
}
id stubWiFiManager() {
  return shared("SBWiFiManager");
}
id stubSpringBoard() {
  static id sb = objc::send<id>(objc::send<id>(objc_getClass("SpringBoard"), "alloc"), "init");
  return sb;
}

void registerStubHost() {
  static bool done = false;
  if (done) return;
  done = true;
  static const support::TempDir deviceRoot("kelvane-hooktest");  // goes when the process exits
  sys::setDeviceRoot(deviceRoot.path());

  Class root = NSObjectClass();
  Class wifi = objc_defineClass("SBWiFiManager", root);
  objc::addClassMethod(
      wifi, "sharedInstance", +[](id, SEL) -> id { return stubWiFiManager(); });
  objc::addMethod(
      wifi, "wiFiEnabled", +[](id, SEL) -> BOOL { return yes(host().wifiEnabled); });
  objc::addMethod(
      wifi, "isAssociated", +[](id, SEL) -> BOOL { return yes(host().associated); });
  objc::addMethod(
      wifi, "_powerStateDidChange", +[](id, SEL) { note("_powerStateDidChange"); });

  Class away = objc_defineClass("SBAwayController", root);
  objc::addClassMethod(
      away, "sharedAwayController", +[](id, SEL) -> id { return stubAwayController(); });
  objc::addMethod(
      away, "isLocked", +[](id, SEL) -> BOOL { return yes(host().awayLocked); });
  objc::addMethod(
      away, "lock", +[](id, SEL) { note("lock"); });
  objc::addMethod(
      away, "_sendToDeviceLockOwnerDeviceUnlockSucceeded", +[](id, SEL) { note("unlock"); });

  Class lock = objc_defineClass("SBDeviceLockController", root);
  objc::addClassMethod(
      lock, "sharedController", +[](id, SEL) -> id { return stubDeviceLockController(); });
  objc::addMethod(
      lock, "_setLockState:", +[](id, SEL, int s) { note("_setLockState:" + std::to_string(s)); });

  Class ui = objc_defineClass("SBUIController", root);
  objc::addClassMethod(
      ui, "sharedInstance", +[](id, SEL) -> id { return shared("SBUIController"); });
  objc::addMethod(
      ui, "isOnAC", +[](id, SEL) -> BOOL { return yes(host().onAC); });

  Class tel = objc_defineClass("SBTelephonyManager", root);
  objc::addClassMethod(
      tel, "sharedTelephonyManager", +[](id, SEL) -> id { return shared("SBTelephonyManager"); });
  objc::addMethod(
      tel, "outgoingCallExists", +[](id, SEL) -> BOOL { return yes(host().outgoing); });
  objc::addMethod(
      tel, "incomingCallExists", +[](id, SEL) -> BOOL { return yes(host().incoming); });
  objc::addMethod(
      tel, "heldCallExists", +[](id, SEL) -> BOOL { return yes(host().held); });
  objc::addMethod(
      tel, "activeCallExists", +[](id, SEL) -> BOOL { return yes(host().active); });
  objc::addMethod(
      tel, "isInAirplaneMode", +[](id, SEL) -> BOOL { return yes(host().airplane); });
  objc::addMethod(
      tel, "isNetworkTethering",
      +[](id, SEL) -> id { return objc_autorelease(boolean(host().tethering).release()); });
  objc::addMethod(
      tel, "faceTimeAudioCallCount", +[](id, SEL) -> id {
        note("faceTimeAudioCallCount");
        return objc_autorelease(num(host().faceTime).release());
      });

  Class dl = objc_defineClass("SBDownloadController", root);
  objc::addClassMethod(
      dl, "sharedInstance", +[](id, SEL) -> id { return shared("SBDownloadController"); });
  objc::addMethod(
      dl, "currentDownloads", +[](id, SEL) -> id {
        std::vector<Ref<>> items;
        for (int i = 0; i < host().downloads; ++i) items.emplace_back(str("download"));
        return objc_autorelease(NSArray::make(std::move(items)).release());
      });

  Class appc = objc_defineClass("SBApplicationController", root);
  objc::addClassMethod(
      appc, "sharedInstance", +[](id, SEL) -> id { return shared("SBApplicationController"); });
  objc::addMethod(
      appc, "allBundleIdentifiers", +[](id, SEL) -> id {
        std::vector<Ref<>> ids;
        for (const auto& a : apps()) ids.emplace_back(str(a.bundleId));
        return objc_autorelease(NSArray::make(std::move(ids)).release());
      });
  objc::addMethod(
      appc, "applicationWithBundleIdentifier:", +[](id, SEL, id bundleId) -> id {
        for (const auto& a : apps()) {
          if (stringValue(bundleId) == a.bundleId) return makeApp(a);
        }
        return nullptr;
      });
  objc::addMethod(
      appc, "applicationsWithBundleIdentifier:", +[](id, SEL, id bundleId) -> id {
        std::vector<Ref<>> found;
        for (const auto& a : apps()) {
          if (stringValue(bundleId) == a.bundleId) found.emplace_back(makeApp(a));
        }
        return objc_autorelease(NSArray::make(std::move(found)).release());
      });

  Class sw = objc_defineClass("SBAppSwitcherController", root);
  objc::addClassMethod(
      sw, "sharedInstance", +[](id, SEL) -> id { return shared("SBAppSwitcherController"); });
  objc::addMethod(
      sw, "model", +[](id, SEL) -> id { return shared("SBAppSwitcherModel"); });
  Class model = objc_defineClass("SBAppSwitcherModel", root);
  objc::addMethod(
      model, "identifiers", +[](id, SEL) -> id {
        std::vector<Ref<>> ids;
        for (const auto& a : apps()) {
          if (a.inSwitcher) ids.emplace_back(str(a.bundleId));
        }
        return objc_autorelease(NSArray::make(std::move(ids)).release());
      });

  Class mywi = objc_defineClass("MyWiSettings", root);
  objc::addClassMethod(
      mywi, "sharedInstance", +[](id, SEL) -> id { return shared("MyWiSettings"); });
  objc::addMethod(
      mywi, "settings", +[](id, SEL) -> id {
        auto d = NSMutableDictionary::make();
        std::lock_guard lock(host().mutex);
        for (const auto& [mode, on] : host().myWiModes) {
          auto entry = NSMutableDictionary::make();
          entry->setObject(boolean(on).get(), "Enabled");
          d->setObject(entry.get(), mode);
        }
        return objc_autorelease(d.release());
      });

  Class sb = objc_defineClass("SpringBoard", root);
  objc::addMethod(
      sb, "init", +[](id self, SEL) -> id {
        note("init");
        return self;
      });
  objc::addMethod(
      sb, "lockAfterCall", +[](id, SEL) { note("lockAfterCall"); });
}

void installMyWi(bool installed) {
  std::string dir = sys::deviceRoot() + "/Applications/MyWi.app";
  std::filesystem::create_directories(dir);
  if (installed) {
    std::ofstream(dir + "/MyWiCore") << "";
  } else {
    std::filesystem::remove(dir + "/MyWiCore");
  }
}
