// UIScreen: the main screen's bounds (in points, following the orientation), its scale, and
// on systems that have them its native bounds (in pixels, always portrait) and native scale.
// Named device models set the screen and the interface idiom together.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/values.h"
#include "platform/uikit/uigeometry.h"

// Runtime class "UIScreen": +mainScreen, -bounds, -scale. The main screen answers
// -nativeBounds and -nativeScale only while the model has native bounds.
Class UIScreenClass();

namespace uiscreen {

struct Model {
  double width = 375;   // points, portrait
  double height = 667;  // points, portrait
  double scale = 2;
  double nativeWidth = 750;  // pixels, portrait
  double nativeHeight = 1334;
  double nativeScale = 2;
  bool hasNativeBounds = true;
};

void setModel(const Model& model);
Model model();
// The bounds in points for the current orientation.
CGRect bounds();
CGRect nativeBounds();

}  // namespace uiscreen

namespace uikit {

// The device models a host can choose: "phone-736", "phone-667", "phone-568", "phone-480"
// and "pad". Sets the screen model and the interface idiom; answers false for another name.
bool applyDeviceModel(std::string_view name);
std::vector<std::string> deviceModelNames();

}  // namespace uikit
