// The lock, Wi-Fi power and connectivity reactions of one hook group (chosen at build time),
// driven through the SpringBoard host surface over a recording device.
#include <functional>
#include <set>

#include "fixture.h"
#include "hook/flags.h"
#include "hook/reasons.h"
#include "hook/startup.h"
#include "host.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/network/reachability.h"
#include "platform/uikit/uidevice.h"

#ifndef KLV_TEST_IOS7
#error "build with KLV_TEST_IOS7 set to 0 or 1"
#endif

namespace {

using Sets = std::vector<std::string>;
constexpr bool kIOS7 = KLV_TEST_IOS7;

// The setter calls that changed something, in no order (the newer group switches data on a
// worker and in another order).
using Sorted = std::set<std::string>;
Sorted sorted(const Sets& s) {
  Sorted out;
  for (const auto& call : s) {
    const auto arrow = call.find("->");
    const auto space = call.find(' ');
    if (call.substr(space + 1, arrow - space - 1) != call.substr(arrow + 2)) out.insert(call);
  }
  return out;
}

// The fixture's clock starts on a Thursday at midnight.
Ref<NSMutableDictionary> offAtOne() {
  return program("23:00", "00:01", tokens({"Th"}));
}

void planSchedules(std::vector<Ref<>> records, bool onlyData = false) {
  auto d = dict({{"programs", NSArray::make(std::move(records))}});
  if (onlyData) d->setObject(boolean(true), "onlyData");
  klv::Kelver::sharedInstance()->setChangeWithDict(d.get());
}

class Reactions : public HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    registerHost(kIOS7 ? "8.1" : "6.1.3");
    resetHost();
    ct::setCalls({});
    reach::setFlags({});
    static bool installed = false;
    uidevice::setSystemVersion(kIOS7 ? "8.1" : "6.1.3");
    if (!installed) {
      installed = true;
      klv::installHooks(kIOS7 ? klv::HookGroup::iOS7 : klv::HookGroup::preiOS7);
      klv::installHostRequests();
      klv::why::addStatusMethod();
      springBoard();  // arms the connectivity monitor
    }
    loop()->settle();
    clearPending();
    klv::settings().reset();
    klv::owed().reset();
    klv::events().reset();
    klv::Flags& f = klv::flags();
    set(f.KLVEnabled, true);
    set(f.lockEnabledKLV, true);
    f.lockDelay = 5;
    takeSets();
    takeReceived();
  }
  void TearDown() override {
    clearPending();
    HookFixture::TearDown();
  }
  static RunLoop* loop() { return RunLoop::main(); }
  static void clearPending() {
    for (auto& p : loop()->pending()) {
      loop()->cancelPerform(p.target, sel_registerName(p.selector.c_str()), nullptr);
    }
  }
  static void set(klv::Flag& flag, bool v) { klv::set(flag, v); }
  static id lockController() { return kIOS7 ? deviceLockController() : awayController(); }
  // The lock and unlock messages, and then everything they started.
  static void sendLock() {
    phone().locked = true;
    if (kIOS7) {
      objc::send<void, int>(lockController(), "_setLockState:", 0);
    } else {
      objc::send<void>(lockController(), "lock");
    }
  }
  static void sendUnlock() {
    phone().locked = false;
    if (kIOS7) {
      objc::send<void, int>(lockController(), "_setLockState:", 1);
    } else {
      objc::send<void>(lockController(), "_sendToDeviceLockOwnerDeviceUnlockSucceeded");
    }
  }
  void lock() {
    sendLock();
    loop()->settle();
  }
  void unlock() {
    sendUnlock();
    loop()->settle();
  }
  void advance(double seconds) { loop()->advanceTo(clk::now() + seconds); }
  void powerChange(bool on) {
    phone().wifiPower = on;
    objc::send<void>(wiFiManager(), "_powerStateDidChange");
    loop()->settle();
  }
  // The device reaches the internet through Wi-Fi, or through cellular, or not at all.
  void reachVia(const char* how) {
    std::string h = how;
    phone().associated = h == "wifi";
    reach::setFlags({h != "none", false, h == "cellular"});
    loop()->settle();
  }
  // What the surface handed the device, without the guard's queries.
  static Sets hostMessages() {
    Sets out;
    for (auto& m : takeReceived()) {
      if (m != "faceTimeAudioCallCount") out.push_back(m);
    }
    return out;
  }
  // From 4G with data on, the phone reaches the internet through Wi-Fi, which lowers both.
  void lowerThroughWiFi() {
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
    set(klv::flags().isFirstLoad2, true);
    phone().wifiPower = true;
    reachVia("wifi");
    EXPECT_EQ(sorted(takeSets()), (Sorted{"data on->off", "max 4G->2G"}));
  }
  size_t pendingCount(const char* selector) { return pendingOf(selector).size(); }
  double dueOf(const char* selector) {
    auto p = pendingOf(selector);
    return p.empty() ? -1 : p.front().due - clk::now();
  }
};

// ---- Lock ----

TEST_F(Reactions, LockCyclesForEachSettingsCombination) {
  struct Case {
    bool keepEDGE, onlyData;
    Sets lowered, restored;
  } cases[] = {
      {false,
       false,
       kIOS7 ? Sets{"max 4G->2G", "data on->off"} : Sets{"data on->off", "max 4G->2G"},
       {"max 2G->4G", "data off->on"}},
      {false, true, {"data on->off"}, {"data off->on"}},
      {true, false, {"max 4G->2G"}, {"max 2G->4G"}},
      {true, true, {"max 4G->2G"}, {"max 2G->4G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "keepEDGE " << c.keepEDGE << " onlyData " << c.onlyData);
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, true);
    set(klv::flags().keepEDGE, c.keepEDGE);
    set(klv::flags().onlyData, c.onlyData);
    lock();
    EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 5);
    advance(5);
    EXPECT_EQ(takeSets(), c.lowered);
    unlock();
    EXPECT_EQ(takeSets(), c.restored);
    EXPECT_EQ(hostMessages(),
              (kIOS7 ? Sets{"_setLockState:0", "_setLockState:1"} : Sets{"lock", "unlock"}))
        << "the replaced methods call on";
  }
}

// ---- Giving back when the host stops ----

TEST_F(Reactions, GiveBackRaisesFullyAndLeavesNothingOwedOrPending) {
  struct Case {
    const char* name;
    std::function<void()> owe;
  } cases[] = {
      {"lowered by the lock", [this] { lock(), advance(5); }},
      {"lowering pending after the lock", [this] { lock(); }},
      {"lowered by Wi-Fi with onlyData switched on since",
       [this] {
         set(klv::flags().isFirstLoad2, true);
         reachVia("wifi");
         set(klv::flags().onlyData, true);
       }},
      {"restore refused during a call",
       [this] {
         lock(), advance(5);
         phone().call = host::CallState::Active;
         unlock();
         RunLoop::waitForWorkers();
         phone().call = host::CallState::None;
       }},
      {"forced raise pending after a refused Wi-Fi switch-off",
       [this] {
         phone().call = host::CallState::Active;
         powerChange(false);
         phone().call = host::CallState::None;
         setRadio(ct::Rate::R2G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, false);
       }},
      {"held by a schedule's off event",
       [this] {
         clk::useVirtual(0);
         planSchedules({offAtOne()});
         advance(60);
       }},
      {"a call when the host stops",
       [this] {
         lock(), advance(5);
         phone().call = host::CallState::Active;
       }},
      {"onlyData on and nothing owed",
       [this] {
         set(klv::flags().onlyData, true);
         setRadio(ct::Rate::R2G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, false);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, true);
    c.owe();
    takeSets();
    objc::send<void>(springBoard(), "kelvaneGiveBack");
    EXPECT_EQ(ct::radio().maxRate, ct::Rate::R4G);
    EXPECT_TRUE(ct::radio().dataEnabled);
    const klv::Flags& f = klv::flags();
    EXPECT_FALSE(klv::is(f.connectionLockOff) || klv::is(f.dataLockOff) || klv::is(f.wiFiRateOff));
    EXPECT_FALSE(klv::is(f.wasWiFiLastConnection) || klv::is(f.scheduleRateOff) ||
                 klv::is(f.scheduleDataOff) || klv::scheduleHoldsRadio());
    for (const char* selector : {"kelvIt", "revertKelver", "turnOnDateLate"}) {
      EXPECT_EQ(pendingCount(selector), 0u) << selector;
    }
    takeSets();
    advance(400);
    EXPECT_EQ(takeSets(), Sets{}) << "nothing of the saver's runs after the give-back";
    phone().call = host::CallState::None;
    planSchedules({});
    unlock();
    phone().wifiPower = true;
    reach::setFlags({});
    loop()->settle();
    set(klv::flags().onlyData, false);
    takeSets();
  }
}

TEST_F(Reactions, QuickUnlockCancelsTheLoweringAndRestoresNothing) {
  lock();
  advance(3);
  unlock();
  advance(10);
  EXPECT_EQ(takeSets(), Sets{});
  EXPECT_EQ(pendingCount("kelvIt"), 0u);
}

TEST_F(Reactions, RefusedLoweringRetriesEveryFiveMinutes) {
  phone().downloads = 1;
  lock();
  advance(5);
  EXPECT_EQ(takeSets(), Sets{});
  EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 300);
  advance(300);
  EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 300) << "still refused: re-armed";
  phone().downloads = 0;
  advance(300);
  EXPECT_EQ(takeSets().size(), 2u);
  EXPECT_EQ(pendingCount("kelvIt"), 0u);
}

TEST_F(Reactions, ChargingExemptionAndDisabledLockHandlingLowerNothing) {
  set(klv::flags().ignoreCharging, true);
  phone().onAC = true;
  lock();
  advance(5);
  EXPECT_EQ(takeSets(), Sets{});
  unlock();
  set(klv::flags().ignoreCharging, false);
  set(klv::flags().lockEnabledKLV, false);
  lock();
  EXPECT_EQ(pendingCount("kelvIt"), 0u);
  advance(600);
  EXPECT_EQ(takeSets(), Sets{});
}

TEST_F(Reactions, ZeroDelayLowersAtTheNextTurn) {
  klv::flags().lockDelay = 0;
  lock();
  EXPECT_EQ(takeSets().size(), 2u);
}

TEST_F(Reactions, RefusedRestoreIsRetriedAndANewLockDropsIt) {
  lock();
  advance(5);
  takeSets();
  phone().downloads = 1;
  unlock();
  EXPECT_EQ(takeSets(), Sets{});
  EXPECT_DOUBLE_EQ(dueOf("revertKelver"), 300);
  phone().downloads = 0;
  advance(300);
  EXPECT_EQ(takeSets(), (Sets{"max 2G->4G", "data off->on"}));
  // Refused again, then locked again: the retry must not raise the locked phone.
  lock();
  advance(5);
  takeSets();
  phone().downloads = 1;
  unlock();
  EXPECT_EQ(pendingCount("revertKelver"), 1u);
  lock();
  EXPECT_EQ(pendingCount("revertKelver"), 0u);
}

TEST_F(Reactions, ASecondLockWhileLoweredStillOwesTheRestore) {
  lock();
  advance(5);
  EXPECT_EQ(takeSets().size(), 2u);
  phone().downloads = 1;  // the restore is refused, the radio stays low
  unlock();
  lock();
  phone().downloads = 0;
  advance(20);  // the second lowering finds nothing to lower
  EXPECT_EQ(takeSets(), Sets{});
  unlock();
  EXPECT_EQ(takeSets(), (Sets{"max 2G->4G", "data off->on"}));
  unlock();
  EXPECT_EQ(takeSets(), Sets{}) << "what was restored is no longer owed";
}

TEST_F(Reactions, ScheduleResetDropsTheBookkeepingAndPendingWork) {
  lock();
  advance(5);
  takeSets();
  objc::send<void>(lockController(), "resetBooleans");
  EXPECT_FALSE(klv::is(klv::flags().dataLockOff) || klv::is(klv::flags().connectionLockOff));
  unlock();
  EXPECT_EQ(takeSets(), Sets{});
}

#if KLV_TEST_IOS7
TEST_F(Reactions, RepeatedLockReportsArmOnceWithinTheWindow) {
  lock();  // 0 s
  advance(4);
  EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 1);
  lock();  // 4 s: within the window, nothing re-armed
  EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 1);
  advance(1);
  takeSets();
  clearPending();
  advance(12);
  lock();  // 17 s: 13 s after the previous report
  EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 5);
}

TEST_F(Reactions, ALockAfterAnUnlockAlwaysArms) {
  lock();
  advance(2);
  unlock();
  advance(2);
  lock();
  EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 5);
}

TEST_F(Reactions, AnUnlockOnWiFiStillCountsAsUnlocked) {
  set(klv::flags().viaWiFi, true);
  lock();
  unlock();
  EXPECT_FALSE(klv::is(klv::flags().deviceIsLocked));
  advance(10);
  EXPECT_EQ(takeSets(), Sets{}) << "the pending lowering finds the phone unlocked";
}

TEST_F(Reactions, TetheringCountsAsARefusal) {
  phone().tethering = false;
  // No tethering bundle is loaded, so the query answers NO: the lowering proceeds.
  lock();
  advance(5);
  EXPECT_EQ(takeSets().size(), 2u);
}
#endif

// ---- Wi-Fi power ----

TEST_F(Reactions, WiFiOnOrDisabledOnlyCallsOn) {
  powerChange(true);
  set(klv::flags().KLVEnabled, false);
  powerChange(false);
  EXPECT_EQ(takeSets(), Sets{});
  EXPECT_EQ(hostMessages(), (Sets{"_powerStateDidChange", "_powerStateDidChange"}));
  EXPECT_EQ(pendingCount("turnOnDateLate"), 0u);
}

TEST_F(Reactions, WiFiOffUnlockedRaisesFully) {
  setRadio(ct::Rate::R2G, {ct::Rate::R2G, ct::Rate::R4G}, false);
  powerChange(false);
  EXPECT_EQ(takeSets(), (Sets{"max 2G->4G", "data off->on"}));
  EXPECT_FALSE(klv::is(klv::flags().connectionLockOff) || klv::is(klv::flags().dataLockOff));
}

TEST_F(Reactions, WiFiOffWhileLocked) {
  struct Case {
    const char* name;
    bool keepEDGE, onlyData, exempt;
    Sets sets;
    bool connectionOwed, dataOwed;
  } cases[] = {
      {"keepEDGE", true, false, false, {"data off->on"}, true, false},
      {"keepEDGE and onlyData", true, true, false, {"data off->on"}, !kIOS7, false},
      // A full raise (the older group without keepEDGE, and on external power) also pays
      // the data the earlier lowering left owed.
      {"without keepEDGE", false, false, false, kIOS7 ? Sets{} : Sets{"max 2G->4G", "data off->on"},
       kIOS7, kIOS7},
      {"on external power", true, false, true, {"max 2G->4G", "data off->on"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRadio(ct::Rate::R2G, {ct::Rate::R2G, ct::Rate::R4G}, false);
    set(klv::flags().keepEDGE, c.keepEDGE);
    set(klv::flags().onlyData, c.onlyData);
    set(klv::flags().ignoreCharging, c.exempt);
    phone().onAC = c.exempt;
    lock();
    // What an earlier lowering left owed: data, not the rate.
    set(klv::flags().connectionLockOff, false);
    set(klv::flags().dataLockOff, true);
    powerChange(false);
    EXPECT_EQ(takeSets(), c.sets);
    EXPECT_EQ(klv::is(klv::flags().connectionLockOff), c.connectionOwed);
    EXPECT_EQ(klv::is(klv::flags().dataLockOff), c.dataOwed);
    if (kIOS7) {
      EXPECT_EQ(pendingCount("kelvIt"), 0u) << "the lock's lowering does not follow";
    }
    clearPending();
    unlock();
    takeSets();
  }
}

TEST_F(Reactions, WithoutLockHandlingALockedPhoneGetsTheFullRaise) {
  set(klv::flags().lockEnabledKLV, false);
  set(klv::flags().keepEDGE, true);
  setRadio(ct::Rate::R2G, {ct::Rate::R2G, ct::Rate::R4G}, false);
  phone().locked = true;
  set(klv::flags().deviceIsLocked, true);
  powerChange(false);
  EXPECT_EQ(takeSets(), (Sets{"max 2G->4G", "data off->on"}));
}

TEST_F(Reactions, RefusedWiFiOffForcesARaiseTwentySecondsLater) {
  setRadio(ct::Rate::R2G, {ct::Rate::R2G, ct::Rate::R4G}, false);
  phone().downloads = 1;
  powerChange(false);
  advance(10);
  powerChange(false);  // a burst of refused changes ends in one forced raise
  EXPECT_EQ(pendingCount("turnOnDateLate"), 2u);
  advance(10);
  EXPECT_EQ(takeSets(), (Sets{"max 2G->4G", "data off->on"}));
  EXPECT_EQ(pendingCount("turnOnDateLate"), 0u);
  // Nothing when Wi-Fi is back on by then.
  powerChange(false);
  phone().wifiPower = true;
  advance(20);
  EXPECT_EQ(takeSets(), Sets{});
}

// ---- Connectivity ----

TEST_F(Reactions, FirstEvaluationOnlyConsumesItself) {
  reachVia("wifi");
  EXPECT_EQ(takeSets(), Sets{});
  EXPECT_TRUE(klv::is(klv::flags().isFirstLoad2));
  EXPECT_TRUE(klv::is(klv::flags().viaWiFi));
  reachVia("none");  // the restore branch: nothing was lowered
  EXPECT_EQ(sorted(takeSets()), Sorted{});
  reachVia("wifi");
  EXPECT_EQ(sorted(takeSets()), (Sorted{"data on->off", "max 4G->2G"}))
      << "the next evaluation switches";
}

TEST_F(Reactions, WiFiCycleSwitchesOffAndRestores) {
  set(klv::flags().isFirstLoad2, true);
  reachVia("wifi");
  auto off = takeSets();
  std::sort(off.begin(), off.end());  // the newer group switches data on a worker
  EXPECT_EQ(off, (Sets{"data on->off", "max 4G->2G"}));
  phone().associated = false;
  reachVia("none");
  EXPECT_EQ(takeSets(),
            (kIOS7 ? Sets{"data off->on", "max 2G->4G"} : Sets{"max 2G->4G", "data off->on"}));
  EXPECT_FALSE(klv::is(klv::flags().wasWiFiLastConnection));
}

TEST_F(Reactions, ReachThroughCellularRestoresNothing) {
  set(klv::flags().isFirstLoad2, true);
  reachVia("cellular");
  EXPECT_EQ(takeSets(), Sets{});
  EXPECT_FALSE(klv::is(klv::flags().wasWiFiLastConnection));
}

TEST_F(Reactions, RefusedEvaluationRetriesAndLockAfterCallDropsIt) {
  set(klv::flags().isFirstLoad2, true);
  phone().downloads = 1;
  reachVia("wifi");
  EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 20);
  advance(20);
  EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 20);
  phone().downloads = 0;
  advance(20);
  EXPECT_EQ(takeSets().size(), 2u);
  phone().downloads = 1;
  reachVia("none");
  ASSERT_EQ(pendingOf("kelvIt").size(), 1u);
  objc::send<void>(springBoard(), "lockAfterCall");
  EXPECT_EQ(pendingCount("kelvIt"), 0u);
}

TEST_F(Reactions, WiFiLostWhileLocked) {
  struct Case {
    const char* name;
    bool keepEDGE, exempt;
    Sets sets;
    bool connectionOwed, dataOwed;
  } cases[] = {
      {"keepEDGE", true, false, {"data off->on"}, true, false},
      {"without keepEDGE", false, false, {}, true, true},
      {"on external power", false, true,
       kIOS7 ? Sets{"data off->on", "max 2G->4G"} : Sets{"max 2G->4G", "data off->on"}, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(klv::flags().isFirstLoad2, true);
    set(klv::flags().keepEDGE, c.keepEDGE);
    set(klv::flags().ignoreCharging, c.exempt);
    phone().onAC = c.exempt;
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
    reachVia("wifi");
    takeSets();
    lock();
    clearPending();
    set(klv::flags().connectionLockOff, false);
    set(klv::flags().dataLockOff, false);
    reachVia("none");
    EXPECT_EQ(takeSets(), c.sets);
    EXPECT_EQ(klv::is(klv::flags().connectionLockOff), c.connectionOwed);
    EXPECT_EQ(klv::is(klv::flags().dataLockOff), c.dataOwed);
    unlock();
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
    takeSets();
  }
}

}  // namespace

// ---- A cancelled retry is forgotten ----

// The reasons texts the library traces, while it lives.
class Traces {
 public:
  Traces() {
    sys::setTraceSink([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      if (text.rfind("kelvane-why ", 0) == 0) lines_.push_back(text);
    });
  }
  ~Traces() { sys::setTraceSink(nullptr); }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }
  // What kelvaneStatus says now.
  std::string status() {
    take();
    objc::send<void>(springBoard(), "kelvaneStatus");
    auto lines = take();
    return lines.empty() ? "" : lines.back();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(Reactions, ANewLoweringAtACancelledRetrysTimeIsNotThatRetry) {
  Traces traces;
  phone().call =
      host::CallState::Active;  // a call refuses the lowering: its retry falls due at 305 s
  lock();
  advance(5);
  EXPECT_EQ(dueOf("kelvIt"), 300);
  advance(95);
  unlock();  // cancels the retry
  phone().call = host::CallState::None;
  advance(200);
  lock();  // at 300 s: the lowering falls due at 305 s, when the cancelled retry would have
  EXPECT_EQ(traces.status().find("held="), std::string::npos) << "no call holds anything";
  traces.take();
  advance(5);
  const auto lines = traces.take();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    if (line.rfind("kelvane-why switch", 0) != 0) continue;
    EXPECT_NE(line.find("occasion=lock after=5"), std::string::npos) << line;
    EXPECT_EQ(line.find("retry=1"), std::string::npos) << line;
  }
}

TEST_F(Reactions, EveryPathThatCancelsARetryForgetsIt) {
  auto lowered = [this] {
    lock();
    advance(5);
  };
  auto lockRetry = [this] {
    phone().call = host::CallState::Active;
    lock();
    advance(5);  // the lowering is refused
  };
  auto restoreRetry = [this, lowered] {
    lowered();
    phone().call = host::CallState::Active;
    unlock();  // the restore is refused
  };
  auto evaluationRetry = [this] {
    set(klv::flags().isFirstLoad2, true);
    phone().call = host::CallState::Active;
    reachVia("wifi");  // the Wi-Fi branch is refused
  };
  auto forcedRaise = [this] {
    phone().call = host::CallState::Active;
    powerChange(false);
  };
  auto giveBack = [] { objc::send<void>(springBoard(), "kelvaneGiveBack"); };
  auto reset = [] { objc::send<void>(lockController(), "resetBooleans"); };
  struct Case {
    const char* name;
    std::function<void()> arm, cancel;
  } cases[] = {
      {"the lowering's retry, the unlock", lockRetry, [this] { unlock(); }},
      {"the lowering's retry, a new lock", lockRetry, [this] { advance(12), lock(); }},
      {"the lowering's retry, resetBooleans", lockRetry, reset},
      {"the lowering's retry, the give-back", lockRetry, giveBack},
      {"the restore's retry, a new lock", restoreRetry, [this] { lock(); }},
      {"the restore's retry, resetBooleans", restoreRetry, reset},
      {"the restore's retry, the give-back", restoreRetry, giveBack},
      {"the evaluation's retry, lockAfterCall", evaluationRetry,
       [] { objc::send<void>(springBoard(), "lockAfterCall"); }},
      {"the evaluation's retry, a new evaluation", evaluationRetry,
       [this] {
         phone().call = host::CallState::None;
         reachVia("none");
       }},
      {"the evaluation's retry, the give-back", evaluationRetry, giveBack},
      {"the forced raise, the give-back", forcedRaise, giveBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Traces traces;
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, true);
    c.arm();
    ASSERT_NE(traces.status().find("held="), std::string::npos) << "a retry is armed";
    c.cancel();
    EXPECT_EQ(traces.status().find("held="), std::string::npos) << traces.status();
    resetHost();
    unlock();
    clearPending();
    klv::owed().reset();
    klv::events().reset();
    reach::setFlags({});
    loop()->settle();
  }
#if KLV_TEST_IOS7
  // Wi-Fi switched off, allowed, drops the lock's lowering and its retry.
  Traces traces;
  lockRetry();
  phone().call = host::CallState::None;
  powerChange(false);
  EXPECT_EQ(traces.status().find("held="), std::string::npos) << traces.status();
#endif
}

// ---- The order of the workers and the main thread ----

TEST_F(Reactions, ALockWhileTheRestoreWorkerRunsDropsItsRetry) {
  lock();
  advance(5);
  EXPECT_EQ(sorted(takeSets()), (Sorted{"data on->off", "max 4G->2G"}));
  phone().call = host::CallState::Active;  // a call: the restore is refused
  {
    // The worker is held after the refusal, before its retry is armed; the lock comes then.
    WorkerLatch latch("kelvane-why held occasion=unlock");
    sendUnlock();
    ASSERT_TRUE(latch.waitUntilHeld());
    sendLock();
    latch.release();
    RunLoop::waitForWorkers();
    loop()->settle();
  }
  EXPECT_EQ(pendingCount("revertKelver"), 0u) << "the lock dropped the retry";
  phone().call = host::CallState::None;
  advance(400);
  EXPECT_EQ(sorted(takeSets()), Sorted{}) << "the locked phone stays lowered";
  EXPECT_FALSE(ct::radio().dataEnabled);
}

#if KLV_TEST_IOS7
TEST_F(Reactions, AGiveBackWhileTheWiFiDataOffWorkerRunsLeavesDataOn) {
  klv::Flags& f = klv::flags();
  set(f.isFirstLoad2, true);
  set(f.viaWiFi, true);
  set(f.intReachable, true);
  {
    // The Wi-Fi branch's worker is held just before it switches data off; the host gives
    // everything back then.
    WorkerLatch latch("kelvane-why switch data-off");
    objc::send<void>(springBoard(), "kelvIt");
    ASSERT_TRUE(latch.waitUntilHeld());
    objc::send<void>(springBoard(), "kelvaneGiveBack");
    latch.release();
    RunLoop::waitForWorkers();
    loop()->settle();
  }
  EXPECT_TRUE(ct::radio().dataEnabled) << "the give-back wins over the switch-off it overtook";
  EXPECT_EQ(ct::radio().maxRate, ct::Rate::R4G);
}
#endif

// ---- Lowerings still owed when the settings change in between ----

TEST_F(Reactions, KeepEDGESwitchedOnWhileLockedStillRestoresData) {
  setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
  lock();
  advance(5);
  EXPECT_EQ(sorted(takeSets()), (Sorted{"data on->off", "max 4G->2G"}));
  set(klv::flags().keepEDGE, true);
  unlock();
  EXPECT_EQ(sorted(takeSets()), (Sorted{"data off->on", "max 2G->4G"}));
}

TEST_F(Reactions, OnlyDataSwitchedOnAfterALowering) {
  // Each way a full raise can come after the rate was lowered and onlyData switched on.
  struct Case {
    const char* name;
    bool byLock;  // the lock lowered the rate (and the unlock came while on Wi-Fi), else Wi-Fi
    const char* raise;
  } cases[] = {
      {"lock, then Wi-Fi switched off", true, "power"},
      {"lock, then Wi-Fi lost", true, "lost"},
      {"Wi-Fi branch, then Wi-Fi switched off", false, "power"},
      {"Wi-Fi branch, then Wi-Fi lost", false, "lost"},
      {"Wi-Fi branch, then a refused power change and the forced raise", false, "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
    set(klv::flags().isFirstLoad2, true);
    set(klv::flags().onlyData, false);
    phone().wifiPower = true;
    if (c.byLock) {
      lock();
      advance(5);
    }
    reachVia("wifi");
    if (c.byLock) unlock();  // on Wi-Fi: nothing restored yet
    EXPECT_EQ(sorted(takeSets()), (Sorted{"data on->off", "max 4G->2G"}));
    set(klv::flags().onlyData, true);
    if (std::string(c.raise) == "power") {
      phone().associated = false;
      powerChange(false);
    } else if (std::string(c.raise) == "lost") {
      reachVia("none");
    } else {
      phone().downloads = 1;
      phone().associated = false;
      powerChange(false);
      phone().downloads = 0;
      advance(20);
    }
    EXPECT_EQ(sorted(takeSets()), (Sorted{"data off->on", "max 2G->4G"}));
    reachVia("cellular");  // Wi-Fi is off or gone: no evaluation
    // Raised once: a later lock cycle with onlyData leaves the rate alone.
    lock();
    advance(5);
    unlock();
    EXPECT_EQ(takeSets(), (Sets{"data on->off", "data off->on"}));
    clearPending();
    phone().downloads = 0;
  }
}

TEST_F(Reactions, ReachThroughCellularRightAfterWiFiRestores) {
  // The lock lowered the rate with keepEDGE (data stays on); the phone joined Wi-Fi and was
  // unlocked there; leaving Wi-Fi, the host is reached through cellular at once.
  set(klv::flags().keepEDGE, true);
  set(klv::flags().isFirstLoad2, true);
  setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
  lock();
  advance(5);
  EXPECT_EQ(takeSets(), Sets{"max 4G->2G"});
  set(klv::flags().isFirstLoad2, false);  // the join's evaluation is the first one
  reachVia("wifi");
  unlock();
  EXPECT_EQ(takeSets(), Sets{});
  phone().associated = false;
  reach::setFlags({true, false, true});
  loop()->settle();
  EXPECT_EQ(sorted(takeSets()), (Sorted{"max 2G->4G"}));
  EXPECT_FALSE(klv::is(klv::flags().wasWiFiLastConnection));
  // Lost and reached through cellular again: nothing left to restore.
  reach::setFlags({false, false, false});
  loop()->settle();
  reach::setFlags({true, false, true});
  loop()->settle();
  EXPECT_EQ(sorted(takeSets()), Sorted{});
}

// ---- A switch-on settles every debt that owed what it switched on ----

TEST_F(Reactions, AFullRaiseSettlesWhatTheLockOwed) {
  // The lock lowered both and the unlock came on Wi-Fi, so the lock still owes both; each
  // full raise gives them back. Data the user switches off afterwards is not the lock's.
  struct Case {
    const char* name;
    const char* raise;
  } cases[] = {
      {"Wi-Fi lost", "lost"},
      {"Wi-Fi switched off", "power"},
      {"the forced raise after a refused switch-off", "late"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
    set(klv::flags().isFirstLoad2, true);
    phone().wifiPower = true;
    lock();
    advance(5);
    reachVia("wifi");
    unlock();
    EXPECT_EQ(sorted(takeSets()), (Sorted{"data on->off", "max 4G->2G"}));
    phone().associated = false;
    if (std::string(c.raise) == "lost") {
      reachVia("none");
    } else if (std::string(c.raise) == "power") {
      powerChange(false);
    } else {
      phone().downloads = 1;
      powerChange(false);
      phone().downloads = 0;
      advance(20);
    }
    EXPECT_EQ(sorted(takeSets()), (Sorted{"data off->on", "max 2G->4G"}));
    EXPECT_FALSE(klv::is(klv::flags().dataLockOff) || klv::is(klv::flags().connectionLockOff));
    reachVia("cellular");  // data is on again: no evaluation
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, false);  // the user
    lock();
    advance(5);
    EXPECT_EQ(takeSets(), Sets{"max 4G->2G"});
    unlock();
    EXPECT_EQ(takeSets(), Sets{"max 2G->4G"}) << "data stays as the user left it";
    clearPending();
  }
}

// ---- Switching Wi-Fi off settles the Wi-Fi record ----

TEST_F(Reactions, SwitchingWiFiOffSettlesTheWiFiRecord) {
  // The phone reached the internet through Wi-Fi (data off, rate down); Wi-Fi was switched
  // off and the radio raised, then switched on again without joining. Later reports restore
  // nothing: data switched off from outside stays off, and airplane mode arms no retry.
  struct Case {
    const char* name;
    bool refused;  // the switch-off was refused and the forced raise raised
    bool airplane;
  } cases[] = {
      {"data off from outside", false, false},
      {"airplane mode", false, true},
      {"refused, then data off from outside", true, false},
      {"refused, then airplane mode", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lowerThroughWiFi();
    phone().associated = false;
    if (c.refused) {
      phone().downloads = 1;
      powerChange(false);
      phone().downloads = 0;
      advance(20);
    } else {
      powerChange(false);
    }
    EXPECT_EQ(sorted(takeSets()), (Sorted{"data off->on", "max 2G->4G"}));
    reachVia("cellular");  // Wi-Fi is off: no evaluation
    powerChange(true);
    if (c.airplane) {
      phone().airplane = true;
    } else {
      setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, false);
    }
    reachVia("none");
    EXPECT_EQ(takeSets(), Sets{});
    EXPECT_EQ(pendingCount("kelvIt"), 0u);
    phone().airplane = false;
    clearPending();
  }
}

TEST_F(Reactions, AForcedRaiseThatFindsWiFiBackOnGivesBackOffWiFi) {
  // Wi-Fi with internet lowered the radio; a refused switch-off armed the forced raise, and
  // Wi-Fi came back on before it fell due. The loss of the connection was reported when Wi-Fi
  // went off, so only a Wi-Fi joined with internet may keep the radio down.
  const Sorted both = {"data off->on", "max 2G->4G"};
  struct Case {
    const char* name;
    const char* back;        // how Wi-Fi is back: "on" (no network), "joined" (with internet)
    bool callLasts = false;  // the call still refuses at the forced raise, ends 30 s later
    bool locked = false;
    bool masterOff = false;  // the master switch went off before the forced raise
    Sorted atForcedRaise = {}, later = {};
  } cases[] = {
      {.name = "on, no network", .back = "on", .atForcedRaise = both},
      {.name = "on, the call lasts", .back = "on", .callLasts = true, .later = both},
      {.name = "on, locked", .back = "on", .locked = true, .later = both},
      {.name = "on, master switch off", .back = "on", .masterOff = true, .atForcedRaise = both},
      {.name = "joined with internet", .back = "joined", .later = both},
      {.name = "joined, master switch off",
       .back = "joined",
       .masterOff = true,
       .atForcedRaise = both},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lowerThroughWiFi();
    phone().call = host::CallState::Active;
    phone().associated = false;
    powerChange(false);
    reachVia("none");  // Wi-Fi is off: no evaluation
    advance(5);
    powerChange(true);
    if (std::string(c.back) == "joined") reachVia("wifi");
    if (c.locked) lock();
    if (c.masterOff) set(klv::flags().KLVEnabled, false);
    if (!c.callLasts) phone().call = host::CallState::None;
    advance(15);
    EXPECT_EQ(sorted(takeSets()), c.atForcedRaise) << "at the forced raise";
    if (c.callLasts) {
      EXPECT_DOUBLE_EQ(dueOf("kelvIt"), 20) << "the evaluation retries";
      advance(20);
      phone().call = host::CallState::None;
      advance(20);
    }
    if (c.locked) unlock();
    if (std::string(c.back) == "joined") {
      phone().associated = false;
      reachVia("none");
    }
    EXPECT_EQ(sorted(takeSets()), c.later) << "later";
    EXPECT_EQ(ct::radio().maxRate, ct::Rate::R4G);
    EXPECT_TRUE(ct::radio().dataEnabled);
    EXPECT_FALSE(klv::wiFiRecordOpen());
    set(klv::flags().KLVEnabled, true);
    clearPending();
  }
}

// ---- The restore's retry asks what the unlock asks ----

TEST_F(Reactions, ARefusedRestoreRetriedOnWiFiRestoresNothing) {
  lock();
  advance(5);
  EXPECT_EQ(sorted(takeSets()), (Sorted{"data on->off", "max 4G->2G"}));
  phone().call = host::CallState::Active;  // a call: the restore is refused
  unlock();
  EXPECT_DOUBLE_EQ(dueOf("revertKelver"), 300);
  set(klv::flags().isFirstLoad2, true);
  reachVia("wifi");
  phone().call = host::CallState::None;
  advance(300);
  EXPECT_EQ(takeSets(), Sets{}) << "on Wi-Fi with internet: the cellular side stays down";
  EXPECT_EQ(pendingCount("revertKelver"), 0u);
  phone().associated = false;
  reachVia("none");  // the loss of that Wi-Fi connection gives back what the lock took
  EXPECT_EQ(sorted(takeSets()), (Sorted{"data off->on", "max 2G->4G"}));
  EXPECT_FALSE(klv::is(klv::flags().dataLockOff) || klv::is(klv::flags().connectionLockOff));
}

// ---- A removed schedule gives back what it holds ----

TEST_F(Reactions, ARemovedScheduleGivesBackWhatItHeld) {
  auto other = program("20:00", "19:00", tokens({"F"}));
  struct Case {
    const char* name;
    std::vector<Ref<>> before;
    bool onlyData;
    bool lockOwedTheRate;  // the lock had lowered the rate (keepEDGE) and its restore waited
    std::function<void()> replan;
    Sorted given;
  } cases[] = {
      {"deleted",
       {offAtOne()},
       false,
       false,
       [] { planSchedules({}); },
       {"data off->on", "max 2G->4G"}},
      {"the settings hold no programs",
       {offAtOne()},
       false,
       false,
       [] {
         klv::Kelver::sharedInstance()->setChangeWithDict(dict({{"onlyData", num(0)}}).get());
       },
       {"data off->on", "max 2G->4G"}},
      {"its off time changed",
       {offAtOne()},
       false,
       false,
       [] { planSchedules({program("23:00", "00:02", tokens({"Th"}))}); },
       {"data off->on", "max 2G->4G"}},
      {"its days changed",
       {offAtOne()},
       false,
       false,
       [] {
         planSchedules({program("23:00", "00:01", tokens({"Th", "F"}))});
       },
       {"data off->on", "max 2G->4G"}},
      {"another one kept",
       {offAtOne(), other},
       false,
       false,
       [&] { planSchedules({other}); },
       {"data off->on", "max 2G->4G"}},
      {"kept among others",
       {offAtOne()},
       false,
       false,
       [&] {
         planSchedules({other, offAtOne()});
       },
       {}},
      {"with onlyData",
       {offAtOne()},
       true,
       false,
       [] { planSchedules({}, true); },
       {"data off->on"}},
      {"holding the lock's debt",
       {offAtOne()},
       true,
       true,
       [] { planSchedules({}, true); },
       {"data off->on", "max 2G->4G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clk::useVirtual(0);
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
    if (c.lockOwedTheRate) {
      set(klv::flags().keepEDGE, true);
      lock();
      advance(5);
      phone().downloads = 1;
      unlock();  // refused: retried in 300 s, but the schedule's reset drops the retry
      phone().downloads = 0;
    }
    planSchedules(c.before, c.onlyData);
    advance(60);
    EXPECT_EQ(pendingCount("revertKelver"), 0u);
    takeSets();
    EXPECT_FALSE(ct::radio().dataEnabled) << "the off event switched";
    c.replan();
    EXPECT_EQ(sorted(takeSets()), c.given);
    set(klv::flags().keepEDGE, false);
    planSchedules({});
    clearPending();
  }
}

TEST_F(Reactions, ARemovedScheduleWhileLockedOrOnWiFiLeavesTheGiveBackToItsOccasion) {
  // With the master switch off neither the evaluation after the Wi-Fi loss nor the restore of
  // an unlock made on Wi-Fi would give it back: the hold comes back at once.
  struct Case {
    const char* name;
    bool onWiFi, masterOn;
  } cases[] = {
      {.name = "locked", .onWiFi = false, .masterOn = true},
      {.name = "on Wi-Fi", .onWiFi = true, .masterOn = true},
      {.name = "locked, master switch off", .onWiFi = false, .masterOn = false},
      {.name = "on Wi-Fi, master switch off", .onWiFi = true, .masterOn = false},
  };
  const Sorted both = {"data off->on", "max 2G->4G"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clk::useVirtual(0);
    setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R4G}, true);
    set(klv::flags().KLVEnabled, c.masterOn);
    planSchedules({offAtOne()});
    advance(60);
    EXPECT_EQ(sorted(takeSets()), (Sorted{"data on->off", "max 4G->2G"}));
    if (c.onWiFi) {
      set(klv::flags().isFirstLoad2, true);
      reachVia("wifi");
    } else {
      lock();
      advance(5);
    }
    planSchedules({});
    EXPECT_EQ(sorted(takeSets()), c.masterOn ? Sorted{} : both);
    if (c.onWiFi) {
      phone().associated = false;
      reachVia("none");
    } else {
      reachVia("wifi");  // an unlock on Wi-Fi leaves its restore to the loss of Wi-Fi
      unlock();
      phone().associated = false;
      reachVia("none");
    }
    EXPECT_EQ(sorted(takeSets()), c.masterOn ? both : Sorted{});
    EXPECT_EQ(ct::radio().maxRate, ct::Rate::R4G);
    EXPECT_TRUE(ct::radio().dataEnabled);
    set(klv::flags().KLVEnabled, true);
    clearPending();
  }
}

TEST_F(Reactions, AnOnEventWithOnlyDataRaisesTheRateTheLockOwed) {
  // keepEDGE and onlyData: the lock lowers the rate only. The schedule's on event with
  // onlyData switches data on, and gives back the rate too, since its reset makes the unlock
  // forget the lock's debt.
  set(klv::flags().keepEDGE, true);
  set(klv::flags().onlyData, true);
  lock();
  advance(5);
  EXPECT_EQ(takeSets(), Sets{"max 4G->2G"});
  planSchedules({program("00:01", "23:00", tokens({"Th"}))}, true);
  advance(60);
  EXPECT_EQ(sorted(takeSets()), (Sorted{"max 2G->4G"}));
  unlock();
  EXPECT_EQ(sorted(takeSets()), Sorted{});
  planSchedules({});
}
