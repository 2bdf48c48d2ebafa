/*
 * Holds the simulated device's version, idiom and orientation in one process-wide state and
 * exposes it to the host as functions and to apps as a runtime class. Every access locks the same
 * mutex for a single field, so two reads in a row may straddle a change by another thread.
 */
#include "platform/uikit/uidevice.h"

#include <mutex>

namespace {

struct DeviceState {
  std::mutex mutex;
  std::string version = "8.1";
  UIUserInterfaceIdiom idiom = UIUserInterfaceIdiomPhone;
  UIDeviceOrientation orientation = UIDeviceOrientationPortrait;
};

DeviceState& device() {
  // Never deleted, so calls made while static objects are being destroyed at exit still find a
  // live mutex.
  static DeviceState* d = new DeviceState;  // lives for the whole process
  return *d;
}

}  // namespace

namespace uidevice {

void setSystemVersion(const std::string& version) {
  std::lock_guard lock(device().mutex);
  device().version = version;
}

std::string systemVersion() {
  std::lock_guard lock(device().mutex);
  // The copy is made before the lock is released, so a later change cannot disturb the caller's
  // string.
  return device().version;
}

void setIdiom(UIUserInterfaceIdiom idiom) {
  std::lock_guard lock(device().mutex);
  device().idiom = idiom;
}

UIUserInterfaceIdiom idiom() {
  std::lock_guard lock(device().mutex);
  return device().idiom;
}

void setOrientation(UIDeviceOrientation orientation) {
  std::lock_guard lock(device().mutex);
  device().orientation = orientation;
}

UIDeviceOrientation orientation() {
  std::lock_guard lock(device().mutex);
  return device().orientation;
}

bool isLandscape() {
  // Read once, so both comparisons test the same value. Orientations 3 and 4 give true; unknown
  // and both portrait ones give false.
  UIDeviceOrientation o = orientation();
  return o == UIDeviceOrientationLandscapeLeft || o == UIDeviceOrientationLandscapeRight;
}

}  // namespace uidevice

Class UIDeviceClass() {
  static Class cls = [] {
    Class c = objc_defineClass("UIDevice", NSObjectClass());
    objc::addClassMethod(
        c, "currentDevice", +[](id self, SEL) -> id {
          static id shared = class_createInstance(static_cast<Class>(self));  // never released
          return shared;
        });
    objc::addMethod(
        c, "systemVersion",
        +[](id, SEL) -> id { return objc_autorelease(str(uidevice::systemVersion()).release()); });
    objc::addMethod(
        c, "userInterfaceIdiom", +[](id, SEL) -> int { return uidevice::idiom(); });
    objc::addMethod(
        c, "orientation", +[](id, SEL) -> long { return uidevice::orientation(); });
    objc::addMethod(
        c, "beginGeneratingDeviceOrientationNotifications", +[](id, SEL) {});
    objc::addMethod(
        c, "endGeneratingDeviceOrientationNotifications", +[](id, SEL) {});
    return c;
  }();
  return cls;
}

[[maybe_unused]] static const Class kDeviceRegistered = UIDeviceClass();
