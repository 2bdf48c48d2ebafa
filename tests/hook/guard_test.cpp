#include "fixture.h"
#include "host.h"
#include "platform/uikit/uidevice.h"

namespace {

class Guard : public HookFixture {
 protected:
  void SetUp() override {
    HookFixture::SetUp();
    registerHost();
    resetHost();
    ct::setCalls({});
    marks({});
  }
  // Loads settings that mark the given applications.
  void marks(std::initializer_list<const char*> bundleIds) {
    auto d = dict({{"Enabled", boolean(true)}});
    for (const char* b : bundleIds) d->setObject(boolean(true), std::string("Kelvane-") + b);
    kelver()->setChangeWithDict(d.get());
  }
  void apps(std::vector<host::AppInfo> list) {
    std::lock_guard lock(phone().mutex);
    phone().apps = std::move(list);
  }
  BOOL check() {
    takeLog();
    return kelver()->canChangeState();
  }
};

TEST_F(Guard, EveryReasonRefusesAndLogsOnce) {
  struct Case {
    const char* name;
    void (*arrange)();
  } cases[] = {
      {"connected call", [] { ct::setCalls({CTCallStateConnected}); }},
      {"dialling", [] { phone().call = host::CallState::Dialing; }},
      {"ringing", [] { phone().call = host::CallState::Incoming; }},
      {"held", [] { phone().call = host::CallState::Held; }},
      {"active", [] { phone().call = host::CallState::Active; }},
      {"tethering", [] { phone().tethering = true; }},
      {"a download", [] { phone().downloads = 1; }},
      {"airplane mode", [] { phone().airplane = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    resetHost();
    ct::setCalls({});
    EXPECT_EQ(check(), YES);
    c.arrange();
    EXPECT_EQ(check(), NO);
    EXPECT_EQ(countLog("Kelvane: 0 can change"), 1);
    EXPECT_EQ(countLog("Kelvane: 1 can change"), 0);
  }
}

TEST_F(Guard, MyWiSharingRefusesWithoutALogLine) {
  installMyWi(true);
  using host::MyWiMode;
  for (MyWiMode mode : {MyWiMode::WiFi, MyWiMode::USB, MyWiMode::Bluetooth}) {
    SCOPED_TRACE(static_cast<int>(mode));
    {
      std::lock_guard lock(phone().mutex);
      phone().myWiModes = {
          {MyWiMode::WiFi, false}, {MyWiMode::USB, false}, {MyWiMode::Bluetooth, false}};
      phone().myWiModes[mode] = true;
    }
    EXPECT_EQ(check(), NO);
    EXPECT_TRUE(takeLog().empty());
  }
  {
    std::lock_guard lock(phone().mutex);
    phone().myWiModes = {
        {MyWiMode::WiFi, false}, {MyWiMode::USB, false}, {MyWiMode::Bluetooth, false}};
  }
  EXPECT_EQ(check(), YES) << "installed but sharing nothing";
  installMyWi(false);
  std::lock_guard lock(phone().mutex);
  phone().myWiModes = {{MyWiMode::WiFi, true}};
  EXPECT_EQ(kelver()->isMyWiDisabled(), YES) << "settings of an app that is not installed";
}

TEST_F(Guard, MarkedApplicationsInStateThreeOnEachSideOfEight) {
  struct Case {
    const char* version;
    std::vector<host::AppInfo> apps;
    BOOL answer;
  } cases[] = {
      {"8.1", {{"com.x.marked", 3}}, NO},
      {"8.1", {{"com.x.marked", 2}}, YES},
      {"8.1", {{"com.x.other", 3}}, YES},
      {"8.1", {{"com.x.other", 3}, {"com.x.marked", 3}}, NO},
      {"7.1", {{"com.x.marked", 3, true}}, NO},
      {"7.1", {{"com.x.marked", 3, false}}, YES},  // not in the switcher: not considered
      {"7.1", {{"com.x.marked", 1, true}}, YES},
      {"6.1", {{"com.x.other", 3, true}}, YES},
  };
  marks({"com.x.marked"});
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " " + c.apps.back().bundleId);
    uidevice::setSystemVersion(c.version);
    apps(c.apps);
    EXPECT_EQ(check(), c.answer);
  }
}

TEST_F(Guard, FaceTimeCountsOnlyBelowEight) {
  phone().faceTime = 1;
  uidevice::setSystemVersion("7.1");
  EXPECT_EQ(check(), NO);
  uidevice::setSystemVersion("8.0");
  takeReceived();
  EXPECT_EQ(check(), YES);
  for (const auto& m : takeReceived()) EXPECT_NE(m, "faceTimeAudioCallCount");
}

TEST_F(Guard, NoApplicationIsMarkedBeforeSettingsWereLoaded) {
  apps({{"com.x.marked", 3}});
  // A stored key is not enough to mark an application: false leaves it unmarked, while the text
  // YES marks it.
  auto d = dict({{"Kelvane-com.x.marked", boolean(false)}});
  kelver()->setChangeWithDict(d.get());
  EXPECT_EQ(check(), YES);
  d = dict({{"Kelvane-com.x.marked", str("YES")}});
  kelver()->setChangeWithDict(d.get());
  EXPECT_EQ(check(), NO) << "a value whose boolValue is true marks the app";
}

}  // namespace
