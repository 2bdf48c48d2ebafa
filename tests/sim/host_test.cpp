// The SpringBoard host as the hook library meets it, on one booted device per process (the
// system version comes from --system=V): the classes of the version and their answers, with
// the encodings the hook library sends; the injection order; the messages SpringBoard sends;
// reachability; and the statements that write the settings domain.
//
// The device runs the spy tweak of probe.cpp, which logs every message SpringBoard receives.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/keys.h"
#include "host/surface.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"
#include "sim/springboard/simulator.h"

namespace {

sim::Simulator* gSim = nullptr;
std::string gSystem = "8.1";
float gVersion = 8.1f;

bool run(const std::string& text) {
  return gSim->run(text);
}

// Log lines written since `from` (an index into the whole log).
std::vector<std::string> logFrom(size_t from) {
  std::vector<std::string> all = gSim->log();
  return std::vector<std::string>(all.begin() + static_cast<long>(std::min(from, all.size())),
                                  all.end());
}

id shared(const char* cls, const char* selector) {
  return objc::sendClass<id>(cls, selector);
}

BOOL ask(const char* cls, const char* sharedSelector, const char* selector) {
  return objc::send<BOOL>(shared(cls, sharedSelector), selector);
}

// A message with one string argument answering an object ("@@:@").
id askWith(id receiver, const char* selector, const char* argument) {
  return objc::send<id, id>(receiver, selector, str(argument).get());
}

std::vector<std::string> strings(id array) {
  std::vector<std::string> out;
  if (auto* a = objc::as<NSArray>(array)) {
    for (const Ref<>& item : a->items()) out.push_back(stringValue(item.get()).value_or("?"));
  }
  return out;
}

TEST(HostClasses, ExistForTheRunningVersion) {
  const struct {
    const char* name;
    bool present;
  } classes[] = {
      {"SpringBoard", true},
      {"SBWiFiManager", true},
      {"SBUIController", true},
      {"SBTelephonyManager", true},
      {"SBDownloadController", true},
      {"SBApplicationController", true},
      {"UIDevice", true},
      {"CTCallCenter", true},
      {"SBAwayController", gVersion < 7.0f},
      {"SBDeviceLockController", gVersion >= 7.0f},
      {"SBAppSwitcherController", gVersion < 8.0f},
  };
  for (const auto& c : classes) {
    EXPECT_EQ(objc_getClass(c.name) != nullptr, c.present) << c.name << " on " << gSystem;
  }
  id version = objc::send<id>(shared("UIDevice", "currentDevice"), "systemVersion");
  EXPECT_EQ(stringValue(version), gSystem);
  EXPECT_NE(host::application(), nullptr);
}

TEST(HostClasses, InjectionRunsBeforeTheApplicationObject) {
  std::vector<std::string> log = logFrom(0);
  auto at = [&](const std::string& line) {
    return std::find(log.begin(), log.end(), line) - log.begin();
  };
  // Loaded once (the tweak filtered for the Preferences app is not), after the host classes
  // were registered and before SpringBoard's init.
  EXPECT_EQ(std::count(log.begin(), log.end(), "probe: loaded, SBWiFiManager known"), 1);
  EXPECT_LT(at("probe: loaded, SBWiFiManager known"), at("probe: SpringBoard init"));
  EXPECT_LT(at("probe: SpringBoard init"), static_cast<long>(log.size()));
  EXPECT_NE(std::find(log.begin(), log.end(), "probe: WirelessModemController known"), log.end());
  std::string other = sys::devicePath("/Library/MobileSubstrate/DynamicLibraries/Other.dylib");
  EXPECT_TRUE(fileExistsAtPath("/Library/MobileSubstrate/DynamicLibraries/Other.dylib"));
  EXPECT_EQ(dlopen(other.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(HostClasses, WifiPowerAssociationAndPower) {
  ASSERT_TRUE(run("wifi on\nwifi join internet=no\nac on"));
  EXPECT_EQ(ask("SBWiFiManager", "sharedInstance", "wiFiEnabled"), YES);
  EXPECT_EQ(ask("SBWiFiManager", "sharedInstance", "isAssociated"), YES);
  EXPECT_EQ(ask("SBUIController", "sharedInstance", "isOnAC"), YES);
  ASSERT_TRUE(run("wifi off\nac off"));
  EXPECT_EQ(ask("SBWiFiManager", "sharedInstance", "wiFiEnabled"), NO);
  EXPECT_EQ(ask("SBWiFiManager", "sharedInstance", "isAssociated"), NO);
  EXPECT_EQ(ask("SBUIController", "sharedInstance", "isOnAC"), NO);
  ASSERT_TRUE(run("wifi on"));
}

TEST(HostClasses, TheOneCall) {
  const struct {
    const char* state;
    BOOL outgoing, incoming, active, held;
    const char* callCenter;  // the state CTCallCenter lists, or "" for no call
  } cases[] = {
      {"dialing", YES, NO, NO, NO, "CTCallStateDialing"},
      {"incoming", NO, YES, NO, NO, "CTCallStateIncoming"},
      {"active", NO, NO, YES, NO, "CTCallStateConnected"},
      {"held", NO, NO, NO, YES, "CTCallStateConnected"},
      {"none", NO, NO, NO, NO, ""},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(run(std::string("call ") + c.state));
    const char* tm = "SBTelephonyManager";
    const char* get = "sharedTelephonyManager";
    EXPECT_EQ(ask(tm, get, "outgoingCallExists"), c.outgoing) << c.state;
    EXPECT_EQ(ask(tm, get, "incomingCallExists"), c.incoming) << c.state;
    EXPECT_EQ(ask(tm, get, "activeCallExists"), c.active) << c.state;
    EXPECT_EQ(ask(tm, get, "heldCallExists"), c.held) << c.state;
    objc::AutoreleasePool pool;
    id center = objc::send<id>(objc::send<id>(CTCallCenterClass(), "alloc"), "init");
    std::vector<std::string> states;
    for (const Ref<>& call : objc::as<NSArray>(objc::send<id>(center, "currentCalls"))->items()) {
      states.push_back(stringValue(objc::send<id>(call.get(), "callState")).value_or("?"));
    }
    objc_release(center);
    EXPECT_EQ(states,
              *c.callCenter ? std::vector<std::string>{c.callCenter} : std::vector<std::string>{})
        << c.state;
  }
}

TEST(HostClasses, AirplaneTetheringDownloadsAndFaceTime) {
  objc::AutoreleasePool pool;
  const char* tm = "SBTelephonyManager";
  const char* get = "sharedTelephonyManager";
  id modem = objc::send<id, CGSize>(objc::sendClass<id>("WirelessModemController", "alloc"),
                                    "initForContentSize:", CGSize{0, 0});
  ASSERT_NE(modem, nullptr);
  for (bool on : {true, false}) {
    const std::string s = on ? "on" : "off";
    ASSERT_TRUE(run("airplane " + s + "\ntethering " + s + "\ndownloads " + (on ? "3" : "0") +
                    "\nfacetime " + (on ? "2" : "0")));
    EXPECT_EQ(ask(tm, get, "isInAirplaneMode"), on ? YES : NO);
    EXPECT_EQ(boolValue(objc::send<id>(shared(tm, get), "isNetworkTethering")), on);
    EXPECT_EQ(boolValue(objc::send<id, id>(modem, "internetTethering:", nullptr)), on);
    EXPECT_EQ(intValue(objc::send<id>(shared(tm, get), "faceTimeAudioCallCount")), on ? 2 : 0);
    id downloads =
        objc::send<id>(shared("SBDownloadController", "sharedInstance"), "currentDownloads");
    EXPECT_EQ(objc::as<NSArray>(downloads)->count(), on ? 3u : 0u);
  }
  objc_release(modem);
}

TEST(HostClasses, ApplicationsAndTheSwitcher) {
  ASSERT_TRUE(
      run("app com.example.maps state=3 switcher=yes\napp com.example.mail state=1\n"
          "app com.example.maps state=4"));
  objc::AutoreleasePool pool;
  id controller = shared("SBApplicationController", "sharedInstance");
  EXPECT_EQ(strings(objc::send<id>(controller, "allBundleIdentifiers")),
            (std::vector<std::string>{"com.example.maps", "com.example.mail"}));
  id maps = askWith(controller, "applicationWithBundleIdentifier:", "com.example.maps");
  ASSERT_NE(maps, nullptr);
  EXPECT_EQ(objc::send<int>(maps, "applicationState"), 4);
  EXPECT_EQ(askWith(controller, "applicationWithBundleIdentifier:", "com.example.none"), nullptr);
  id list = askWith(controller, "applicationsWithBundleIdentifier:", "com.example.mail");
  ASSERT_EQ(objc::as<NSArray>(list)->count(), 1u);
  EXPECT_EQ(objc::send<int>(objc::as<NSArray>(list)->firstObject(), "applicationState"), 1);
  id none = askWith(controller, "applicationsWithBundleIdentifier:", "com.example.none");
  EXPECT_EQ(objc::as<NSArray>(none)->count(), 0u);
  if (gVersion < 8.0f) {
    id model = objc::send<id>(shared("SBAppSwitcherController", "sharedInstance"), "model");
    EXPECT_EQ(strings(objc::send<id>(model, "identifiers")),
              (std::vector<std::string>{"com.example.maps"}));
  }
}

TEST(HostClasses, MyWiWhileInstalled) {
  if (!objc_getClass("MyWiSettings")) {
    EXPECT_FALSE(fileExistsAtPath("/Applications/MyWi.app/MyWiCore"));
  }
  ASSERT_TRUE(run("mywi installed\nmywi usb on"));
  EXPECT_TRUE(fileExistsAtPath("/Applications/MyWi.app/MyWiCore"));
  ASSERT_NE(objc_getClass("MyWiSettings"), nullptr);
  objc::AutoreleasePool pool;
  auto* settings =
      objc::as<NSDictionary>(objc::send<id>(shared("MyWiSettings", "sharedInstance"), "settings"));
  ASSERT_NE(settings, nullptr);
  auto enabled = [&](const char* mode) {
    auto* entry = objc::as<NSDictionary>(settings->objectForKey(mode));
    return entry && boolValue(entry->objectForKey("Enabled"));
  };
  EXPECT_FALSE(enabled("WiFi"));
  EXPECT_TRUE(enabled("USB"));
  EXPECT_FALSE(enabled("Bluetooth"));
  ASSERT_TRUE(run("mywi usb off\nmywi removed"));
  EXPECT_FALSE(fileExistsAtPath("/Applications/MyWi.app/MyWiCore"));
  EXPECT_EQ(shared("MyWiSettings", "sharedInstance"), nullptr);
}

TEST(HostMessages, LockAndUnlockGoToTheVersionsLockController) {
  size_t from = gSim->log().size();
  ASSERT_TRUE(run("lock"));
  EXPECT_TRUE(gSim->device().locked());
  ASSERT_TRUE(run("unlock"));
  EXPECT_FALSE(gSim->device().locked());
  if (gVersion < 7.0f) {
    EXPECT_EQ(logFrom(from),
              (std::vector<std::string>{"probe: lock",
                                        "probe: _sendToDeviceLockOwnerDeviceUnlockSucceeded"}));
    EXPECT_FALSE(run("lockstate 3"));
    EXPECT_EQ(gSim->errors().back(),
              "host:1: error: lockstate needs system 7.0 or later; the device runs " + gSystem);
    EXPECT_EQ(gSim->timeline().back().find("event lockstate"), std::string::npos);
  } else {
    ASSERT_TRUE(run("lockstate 3\nlockstate -1"));
    EXPECT_EQ(logFrom(from),
              (std::vector<std::string>{"probe: _setLockState: 0", "probe: _setLockState: 1",
                                        "probe: _setLockState: 3", "probe: _setLockState: -1"}));
    EXPECT_EQ(gSim->device().lockState(), -1);
  }
}

TEST(HostMessages, PowerChangesAndLockAfterCall) {
  size_t from = gSim->log().size();
  ASSERT_TRUE(run("wifi off\nwifi off\nwifi on\nwifi on\nlockaftercall"));
  EXPECT_EQ(logFrom(from), (std::vector<std::string>{"probe: _powerStateDidChange wifi=off",
                                                     "probe: _powerStateDidChange wifi=on",
                                                     "probe: lockAfterCall"}));
}

// What a connectivity monitor of the test hears; lives as long as the monitor (the process).
struct Heard {
  std::mutex mutex;
  std::vector<std::string> reports;
  void add(const std::string& r) {
    std::lock_guard lock(mutex);
    reports.push_back(r);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(reports, {});
  }
};

TEST(HostReachability, FollowsTheDeviceAndTheRadioSetters) {
  static Heard* heard = new Heard;
  static Ref<reach::Monitor> monitor = reach::Monitor::forHostName("probe.example");
  ASSERT_TRUE(monitor);
  monitor->setReachableHandler(
      [](reach::Monitor* m) { heard->add(m->isReachableViaWiFi() ? "wifi" : "cellular"); });
  monitor->setUnreachableHandler([](reach::Monitor*) { heard->add("unreachable"); });
  ASSERT_TRUE(run("wifi on\nwifi leave\nairplane off\nradio data=on"));
  monitor->startNotifier();
  RunLoop::main()->settle();
  EXPECT_EQ(heard->take(), std::vector<std::string>{"cellular"});

  const struct {
    const char* statements;
    std::vector<std::string> reports;
  } steps[] = {
      {"wifi join", {"wifi"}},
      {"wifi join internet=no", {"cellular"}},
      {"wifi join\nairplane on", {"wifi"}},  // Wi-Fi keeps carrying in airplane mode
      {"wifi off", {"unreachable"}},
      {"airplane off\nradio max=2G", {"cellular"}},  // a rate change alone changes nothing
      {"radio data=off", {"unreachable"}},
      {"radio data=on\nwifi on\nwifi join", {"cellular", "wifi"}},
      {"wifi leave", {"cellular"}},
  };
  for (const auto& step : steps) {
    ASSERT_TRUE(run(step.statements));
    EXPECT_EQ(heard->take(), step.reports) << step.statements;
  }
  // Switching data through CoreTelephony, from a worker thread as the hook library may.
  RunLoop::startWorker([] { CTRegistrationSetCellularDataIsEnabled(false); });
  RunLoop::main()->settle();
  EXPECT_EQ(heard->take(), std::vector<std::string>{"unreachable"});
  CTRegistrationSetCellularDataIsEnabled(true);
  RunLoop::main()->settle();
  EXPECT_EQ(heard->take(), std::vector<std::string>{"cellular"});
  ASSERT_TRUE(run("radio max=4G"));
}

TEST(HostPrefs, StatementsWriteTheDomainAndPost) {
  const std::string notified = "probe: notified com.zorvix.kelvane.updated";
  size_t from = gSim->log().size();
  ASSERT_TRUE(
      run("schedule clear\nprefs lockEnabled=true delayTime=30 name=\"7\"\n"
          "schedule add on=07:00 off=22:30 days=M,Tu\nschedule add days=\n"
          "schedule add off=x\nschedule delete 1\npost"));
  std::vector<std::string> log = logFrom(from);
  EXPECT_EQ(std::count(log.begin(), log.end(), notified), 7);

  Ref<NSDictionary> domain = prefs::readDomain(kelvane::kDomain);
  EXPECT_TRUE(isEqual(domain->objectForKey("lockEnabled"), boolean(true)));
  EXPECT_TRUE(isEqual(domain->objectForKey("delayTime"), num(30)));
  EXPECT_TRUE(isEqual(domain->objectForKey("name"), str("7")));
  auto record = [](std::initializer_list<std::pair<const char*, Ref<>>> entries) -> Ref<> {
    NSDictionary::Map m;
    for (const auto& [k, v] : entries) m[k] = v;
    return NSDictionary::make(std::move(m));
  };
  Ref<> expected = NSArray::make({
      record({{"onTime", str("07:00")},
              {"offTime", str("22:30")},
              {"days", NSArray::make({str("M"), str("Tu")})}}),
      record({{"offTime", str("x")}}),
  });
  EXPECT_TRUE(isEqual(domain->objectForKey("programs"), expected))
      << describe(domain->objectForKey("programs"));

  EXPECT_FALSE(run("schedule delete 2"));
  EXPECT_EQ(gSim->errors().back(), "host:1: error: schedule delete 2: programs holds 2 records");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--system=", 9) == 0) gSystem = argv[i] + 9;
  }
  gVersion = host::versionNumber(gSystem);
  sim::Options options;
  options.out = nullptr;
  options.name = "host";
  options.stage = PROBE_STAGE;
  sim::Simulator simulator(options);
  gSim = &simulator;
  if (!simulator.run("system " + gSystem + "\nboot")) return 2;
  return RUN_ALL_TESTS();
}
