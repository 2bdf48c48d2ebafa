// What the settings-page tests share: a fresh device root with a chosen device model, the
// settings app's root controller on a key window, the system log, the change notifications
// that reached an observer, and helpers to seed and read the preferences domain.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/keys.h"
#include "platform/corefoundation/notify.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/preferences/pscontrollers.h"
#include "platform/uikit/uidevice.h"
#include "platform/uikit/uiruntime.h"
#include "platform/uikit/uiscreen.h"
#include "tests/support/temp_dir.h"

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunLoop::setMainThread();
    clk::useVirtual(1.0e9);
    root_ = rootDir_.emplace("kelvane-ui").path();
    sys::setDeviceRoot(root_);
    sys::setLogSink([this](const std::string& line) { log_.push_back(line); });
    useDevice("phone-667");
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this,
                                    &UiTest::heard, str(kelvane::kNotification).get(), nullptr,
                                    CFNotificationSuspensionBehaviorCoalesce);
    pool_ = new objc::AutoreleasePool;
  }

  void TearDown() override {
    {
      objc::AutoreleasePool pool;
      if (nav_) {
        while (nav_->viewControllers().size() > 1) nav_->pop(false);
      }
    }
    uikit::setKeyWindow(nullptr);
    window_ = nullptr;
    nav_ = nullptr;
    delete pool_;
    pool_ = nullptr;
    notify::resetForTesting();
    RunLoop::main()->settle();
    sys::setLogSink(nullptr);
    rootDir_.reset();
  }

  static void useDevice(const char* model) {
    ASSERT_TRUE(uikit::applyDeviceModel(model)) << model;
    uidevice::setOrientation(UIDeviceOrientationPortrait);
  }

  // The settings app's navigation controller on the key window.
  UINavigationController* nav() {
    if (!nav_) {
      Ref<> root = Ref<>::adopt(objc::send<id>(
          objc::send<id>(PSRootController::runtimeClass(), "alloc"), "initWithTitle:identifier:",
          static_cast<id>(str("Settings").get()), static_cast<id>(str("tests").get())));
      nav_ = Ref<UINavigationController>(objc::as<UINavigationController>(root.get()));
      window_ = uikit::makeKeyWindow(nav_.get());
    }
    return nav_.get();
  }

  // Creates `[[cls alloc] init]` and pushes it; answers the page.
  template <class T>
  T* open(Class cls) {
    Ref<> page = ui::allocInit(cls);
    nav()->push(objc::as<UIViewController>(page.get()), false);
    return objc::as<T>(page.get());
  }

  UIViewController* top() { return nav()->topViewController(); }

  static UITableView* tableOf(UIViewController* page) {
    return objc::as<UITableView>(page->view());
  }

  // Number of change notifications heard since the last call.
  int posts() {
    RunLoop::main()->settle();
    return std::exchange(heard_, 0);
  }

  std::vector<std::string> takeLog() { return std::exchange(log_, {}); }

  static void seed(const NSDictionary::Map& values) {
    auto d = NSDictionary::make(values);
    ASSERT_TRUE(prefs::writeDomain(kelvane::kDomain, d.get()));
  }
  // From now on every write of the domain fails: its lock cannot be opened.
  void blockWrites() {
    const std::string lock =
        root_ + "/var/mobile/Library/Preferences/" + kelvane::kDomain + ".plist.lock";
    std::filesystem::remove(lock);
    std::filesystem::create_directories(lock);
  }
  static Ref<NSDictionary> stored() { return prefs::readDomain(kelvane::kDomain); }
  static Ref<> storedValue(const std::string& key) { return Ref<>(stored()->objectForKey(key)); }
  static Ref<NSArray> storedPrograms() {
    return Ref<NSArray>(objc::as<NSArray>(stored()->objectForKey(kelvane::kPrograms)));
  }

  static Ref<NSArray> tokens(std::initializer_list<const char*> items) {
    std::vector<Ref<>> v;
    for (const char* t : items) v.push_back(str(t));
    return NSArray::make(std::move(v));
  }
  static Ref<NSDictionary> record(const char* on, const char* off,
                                  std::optional<std::vector<const char*>> days) {
    NSDictionary::Map m;
    if (on) m[kelvane::kOnTime] = str(on);
    if (off) m[kelvane::kOffTime] = str(off);
    if (days) {
      std::vector<Ref<>> v;
      for (const char* t : *days) v.push_back(str(t));
      m[kelvane::kDays] = NSArray::make(std::move(v));
    }
    return NSDictionary::make(std::move(m));
  }
  static void seedPrograms(std::vector<Ref<NSDictionary>> records) {
    std::vector<Ref<>> items(records.begin(), records.end());
    seed({{kelvane::kPrograms, NSArray::make(std::move(items))}});
  }

  // Text helpers for cells.
  static std::string caption(UITableViewCell* c) {
    return c && c->textLabel() && c->textLabel()->text() ? c->textLabel()->text()->str() : "";
  }
  static std::optional<std::string> value(UITableViewCell* c) {
    if (!c || !c->detailTextLabel() || !c->detailTextLabel()->text()) return std::nullopt;
    return c->detailTextLabel()->text()->str();
  }

  std::optional<support::TempDir> rootDir_;  // a fresh one from each SetUp to TearDown
  std::string root_;
  Ref<UINavigationController> nav_;
  Ref<UIWindow> window_;

 private:
  static void heard(CFNotificationCenterRef, void* observer, NSString*, const void*,
                    NSDictionary*) {
    ++static_cast<UiTest*>(observer)->heard_;
  }
  int heard_ = 0;
  std::vector<std::string> log_;
  objc::AutoreleasePool* pool_ = nullptr;
};
