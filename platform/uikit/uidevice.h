// UIDevice: the running system's version text, the interface idiom and the orientation.
#pragma once

#include <string>

#include "platform/foundation/values.h"

enum UIUserInterfaceIdiom { UIUserInterfaceIdiomPhone = 0, UIUserInterfaceIdiomPad = 1 };

enum UIDeviceOrientation : long {
  UIDeviceOrientationUnknown = 0,
  UIDeviceOrientationPortrait = 1,
  UIDeviceOrientationPortraitUpsideDown = 2,
  UIDeviceOrientationLandscapeLeft = 3,
  UIDeviceOrientationLandscapeRight = 4,
};

inline constexpr const char* UIDeviceOrientationDidChangeNotification =
    "UIDeviceOrientationDidChangeNotification";

// Runtime class "UIDevice": +currentDevice, -systemVersion (an NSString),
// -userInterfaceIdiom (an int), -orientation (a long),
// -beginGeneratingDeviceOrientationNotifications and -endGenerating... (accepted, no effect:
// the headless device always reports its turns).
Class UIDeviceClass();

namespace uidevice {
// Host settings of the device (thread-safe).
void setSystemVersion(const std::string& version);
std::string systemVersion();
void setIdiom(UIUserInterfaceIdiom idiom);
UIUserInterfaceIdiom idiom();
// The orientation only; uikit::rotateDevice also lays the screen out and posts the change.
void setOrientation(UIDeviceOrientation orientation);
UIDeviceOrientation orientation();
bool isLandscape();
}  // namespace uidevice
