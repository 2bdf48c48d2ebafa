// UIDevice: the running system's version text and the interface idiom.
#pragma once

#include <string>

#include "platform/foundation/values.h"

enum UIUserInterfaceIdiom { UIUserInterfaceIdiomPhone = 0, UIUserInterfaceIdiomPad = 1 };

// Runtime class "UIDevice": +currentDevice, -systemVersion (an NSString),
// -userInterfaceIdiom (an int).
Class UIDeviceClass();

namespace uidevice {
// Host settings of the device (thread-safe).
void setSystemVersion(const std::string& version);
std::string systemVersion();
void setIdiom(UIUserInterfaceIdiom idiom);
UIUserInterfaceIdiom idiom();
}  // namespace uidevice
