#include "platform/uikit/uiscreen.h"

#include <mutex>

#include "platform/uikit/uidevice.h"
#include "platform/uikit/uiruntime.h"

namespace {

struct ScreenState {
  std::mutex mutex;
  uiscreen::Model model;
};

ScreenState& screen() {
  static ScreenState* s = new ScreenState;  // lives for the whole process
  return *s;
}

CGRect screenBounds(id, SEL) {
  return uiscreen::bounds();
}
double screenScale(id, SEL) {
  return uiscreen::model().scale;
}
CGRect screenNativeBounds(id, SEL) {
  return uiscreen::nativeBounds();
}
double screenNativeScale(id, SEL) {
  return uiscreen::model().nativeScale;
}

// The screen of a system with native bounds is an instance of this subclass; the main screen
// of an older system is a plain UIScreen, which does not answer them.
Class nativeScreenClass() {
  static Class cls = [] {
    Class c = objc_defineClass("_UIScreenWithNativeBounds", UIScreenClass());
    objc::addMethod(c, "nativeBounds", screenNativeBounds);
    objc::addMethod(c, "nativeScale", screenNativeScale);
    return c;
  }();
  return cls;
}

id mainScreen(id, SEL) {
  static id withNative = class_createInstance(nativeScreenClass());  // never released
  static id without = class_createInstance(UIScreenClass());         // never released
  return uiscreen::model().hasNativeBounds ? withNative : without;
}

struct NamedModel {
  const char* name;
  UIUserInterfaceIdiom idiom;
  uiscreen::Model model;
};

// Points, scale, then the panel in pixels and its scale. The 736-point phone renders at three
// times its points and shows the result scaled down to its 1080 x 1920 panel.
const NamedModel kModels[] = {
    {"phone-736", UIUserInterfaceIdiomPhone, {414, 736, 3, 1080, 1920, 1920.0 / 736.0, true}},
    {"phone-667", UIUserInterfaceIdiomPhone, {375, 667, 2, 750, 1334, 2, true}},
    {"phone-568", UIUserInterfaceIdiomPhone, {320, 568, 2, 640, 1136, 2, true}},
    {"phone-480", UIUserInterfaceIdiomPhone, {320, 480, 2, 640, 960, 2, true}},
    {"pad", UIUserInterfaceIdiomPad, {768, 1024, 2, 1536, 2048, 2, true}},
};

}  // namespace

Class UIScreenClass() {
  static Class cls = [] {
    Class c = objc_defineClass("UIScreen", NSObjectClass());
    objc::addClassMethod(c, "mainScreen", mainScreen);
    objc::addMethod(c, "bounds", screenBounds);
    objc::addMethod(c, "scale", screenScale);
    return c;
  }();
  return cls;
}

namespace uiscreen {

void setModel(const Model& model) {
  std::lock_guard lock(screen().mutex);
  screen().model = model;
}

Model model() {
  std::lock_guard lock(screen().mutex);
  return screen().model;
}

CGRect bounds() {
  Model m = model();
  if (uidevice::isLandscape()) return CGRectMake(0, 0, m.height, m.width);
  return CGRectMake(0, 0, m.width, m.height);
}

CGRect nativeBounds() {
  Model m = model();
  return CGRectMake(0, 0, m.nativeWidth, m.nativeHeight);
}

}  // namespace uiscreen

namespace uikit {

bool applyDeviceModel(std::string_view name) {
  for (const NamedModel& m : kModels) {
    if (name == m.name) {
      uiscreen::setModel(m.model);
      uidevice::setIdiom(m.idiom);
      return true;
    }
  }
  return false;
}

std::vector<std::string> deviceModelNames() {
  std::vector<std::string> names;
  for (const NamedModel& m : kModels) names.emplace_back(m.name);
  return names;
}

}  // namespace uikit

[[maybe_unused]] static const Class kScreenRegistered = UIScreenClass();
[[maybe_unused]] static const Class kNativeScreenRegistered = nativeScreenClass();
