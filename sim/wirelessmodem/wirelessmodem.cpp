// The tethering preference pane's bundle executable. Loading it registers
// WirelessModemController, whose internetTethering: reports the tethering of the host's device.
#include "host/device.h"
#include "platform/foundation/values.h"

namespace {

class WirelessModemController : public objc_object {
 public:
  explicit WirelessModemController(Class cls) : objc_object(cls) {}
  // Set once on the main thread right after creation; kept for the life of the controller.
  Ref<> rootController;
  Ref<> parentController;
};

objc_object* makeController(Class cls) {
  return new WirelessModemController(cls);
}

id initForContentSize(id self, SEL, CGSize) {
  return self;
}

void setRootController(id self, SEL, id controller) {
  if (auto* c = objc::as<WirelessModemController>(self)) c->rootController = Ref<>(controller);
}

void setParentController(id self, SEL, id controller) {
  if (auto* c = objc::as<WirelessModemController>(self)) c->parentController = Ref<>(controller);
}

id internetTethering(id, SEL, id /*specifier*/) {
  host::Device* device = host::currentDevice();
  return objc_autorelease(boolean(device && device->tethering()).release());
}

void setInternetTethering(id, SEL, id value, id /*specifier*/) {
  if (host::Device* device = host::currentDevice()) device->setTethering(boolValue(value));
}

__attribute__((constructor)) void registerController() {
  Class cls = objc_defineClass("WirelessModemController", NSObjectClass(), makeController);
  objc::addMethod(cls, "initForContentSize:", initForContentSize);
  objc::addMethod(cls, "setRootController:", setRootController);
  objc::addMethod(cls, "setParentController:", setParentController);
  objc::addMethod(cls, "internetTethering:", internetTethering);
  objc::addMethod(cls, "setInternetTethering:specifier:", setInternetTethering);
}

}  // namespace
