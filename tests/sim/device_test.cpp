// The device model: reachability derived from the phone's state, and the state rules the
// scenario statements rely on.
#include <gtest/gtest.h>

#include "host/deviceroot.h"
#include "platform/foundation/system.h"
#include "sim/device/device.h"

namespace {

TEST(Reachability, FollowsTheLinkThatCarriesTraffic) {
  struct Case {
    sim::LinkState link;
    bool reachable, wwan;
  };
  // wifiPower, associated, internet, cellularData, airplane
  const Case cases[] = {
      {{true, true, true, true, false}, true, false},     // joined with internet: Wi-Fi
      {{true, true, true, false, true}, true, false},     // Wi-Fi carries on in airplane mode
      {{true, true, false, true, false}, true, true},     // no internet behind it: cellular
      {{true, true, false, false, false}, false, false},  // ... unless data is off
      {{true, false, false, true, false}, true, true},    // not joined
      {{false, true, true, true, false}, true, true},     // powered off never carries
      {{true, false, false, true, true}, false, false},   // airplane: cellular carries nothing
      {{false, false, false, false, false}, false, false},
  };
  for (const Case& c : cases) {
    reach::Flags f = sim::reachabilityOf(c.link);
    EXPECT_EQ(f.reachable, c.reachable);
    EXPECT_EQ(f.isWWAN, c.wwan);
    EXPECT_FALSE(f.connectionRequired);
  }
}

class DeviceModel : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = host::makeTemporaryRoot();
    sys::setDeviceRoot(root_);
    sim::Device::shared().reset();
  }
  void TearDown() override { host::removeTree(root_); }
  sim::Device& device() { return sim::Device::shared(); }
  std::string root_;
};

TEST_F(DeviceModel, WifiPowerAndAssociation) {
  EXPECT_TRUE(device().wifiPower());
  EXPECT_FALSE(device().associated());
  EXPECT_TRUE(device().join(false));
  EXPECT_TRUE(device().associated());
  EXPECT_FALSE(device().internet());
  EXPECT_TRUE(device().reachability().isWWAN);
  EXPECT_TRUE(device().join(true));
  EXPECT_FALSE(device().reachability().isWWAN);

  EXPECT_FALSE(device().setWifiPower(true));  // no change
  EXPECT_TRUE(device().setWifiPower(false));  // leaves the network too
  EXPECT_FALSE(device().associated());
  EXPECT_FALSE(device().join(true));
  EXPECT_FALSE(device().associated());
  EXPECT_TRUE(device().setWifiPower(true));
  EXPECT_FALSE(device().associated());
}

TEST_F(DeviceModel, PublishesEveryChangeToTheMonitorStandIn) {
  device().join(true);
  EXPECT_EQ(reach::flags(), (reach::Flags{true, false, false}));
  device().leave();
  EXPECT_EQ(reach::flags(), (reach::Flags{true, false, true}));
  device().setAirplane(true);
  EXPECT_EQ(reach::flags(), (reach::Flags{}));
  device().setAirplane(false);
  // A setter call of the radio feeds back through the observer.
  device().watchRadio({});
  CTRegistrationSetCellularDataIsEnabled(false);
  EXPECT_EQ(reach::flags(), (reach::Flags{}));
  CTRegistrationSetCellularDataIsEnabled(true);
  EXPECT_EQ(reach::flags(), (reach::Flags{true, false, true}));
  // So does a change from outside.
  ct::RadioState r = device().radio();
  r.dataEnabled = false;
  device().setRadio(r);
  EXPECT_EQ(reach::flags(), (reach::Flags{}));
  ct::setObserver({});
}

TEST_F(DeviceModel, CallsAppsAndMyWi) {
  device().setCall(sim::CallState::Held);
  EXPECT_EQ(device().call(), sim::CallState::Held);

  device().setApp("com.example.maps", 3, true);
  device().setApp("com.example.mail", 1, std::nullopt);
  device().setApp("com.example.maps", 2, std::nullopt);  // keeps its switcher entry
  auto apps = device().apps();
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].bundleId, "com.example.maps");
  EXPECT_EQ(apps[0].state, 2);
  EXPECT_TRUE(apps[0].switcher);
  EXPECT_FALSE(apps[1].switcher);
  EXPECT_EQ(device().appState("com.example.none"), std::nullopt);

  EXPECT_FALSE(fileExistsAtPath(sim::Device::kMyWiExecutable));
  device().setMyWiInstalled(true);
  EXPECT_TRUE(fileExistsAtPath(sim::Device::kMyWiExecutable));
  device().setMyWiMode(sim::MyWiMode::USB, true);
  EXPECT_TRUE(device().myWiMode(sim::MyWiMode::USB));
  EXPECT_FALSE(device().myWiMode(sim::MyWiMode::WiFi));
  device().setMyWiInstalled(false);
  EXPECT_FALSE(fileExistsAtPath(sim::Device::kMyWiExecutable));
}

TEST_F(DeviceModel, LockStates) {
  device().setLockState(0);
  EXPECT_TRUE(device().locked());
  device().setLockState(3);  // other states leave the locked state alone
  EXPECT_TRUE(device().locked());
  EXPECT_EQ(device().lockState(), 3);
  device().setLockState(1);
  EXPECT_FALSE(device().locked());
}

}  // namespace
