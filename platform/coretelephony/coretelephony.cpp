#include "platform/coretelephony/coretelephony.h"

#include <mutex>

namespace {

NSString* immortal(const char* text) {
  return new NSString(text);
}

struct Model {
  std::mutex mutex;
  ct::RadioState radio;
  std::function<void(const ct::SetterCall&)> observer;
  std::vector<NSString*> calls;
};

Model& model() {
  static Model* m = new Model;  // lives for the whole process
  return *m;
}

void notify(const ct::SetterCall& call) {
  std::function<void(const ct::SetterCall&)> observer;
  {
    std::lock_guard lock(model().mutex);
    observer = model().observer;
  }
  if (observer) observer(call);
}

}  // namespace

NSString* const kCTRegistrationDataRateUnknown = immortal("kCTRegistrationDataRateUnknown");
NSString* const kCTRegistrationDataRate2G = immortal("kCTRegistrationDataRate2G");
NSString* const kCTRegistrationDataRate3G = immortal("kCTRegistrationDataRate3G");
NSString* const kCTRegistrationDataRate4G = immortal("kCTRegistrationDataRate4G");

NSString* const CTCallStateDialing = immortal("CTCallStateDialing");
NSString* const CTCallStateIncoming = immortal("CTCallStateIncoming");
NSString* const CTCallStateConnected = immortal("CTCallStateConnected");
NSString* const CTCallStateDisconnected = immortal("CTCallStateDisconnected");

namespace ct {

NSString* rateConstant(Rate r) {
  switch (r) {
    case Rate::R2G:
      return kCTRegistrationDataRate2G;
    case Rate::R3G:
      return kCTRegistrationDataRate3G;
    case Rate::R4G:
      return kCTRegistrationDataRate4G;
    case Rate::Unknown:
      break;
  }
  return kCTRegistrationDataRateUnknown;
}

Rate rateOf(NSString* constant) {
  for (Rate r : {Rate::R2G, Rate::R3G, Rate::R4G}) {
    if (isEqual(constant, rateConstant(r))) return r;
  }
  return Rate::Unknown;
}

const char* rateName(Rate r) {
  switch (r) {
    case Rate::R2G:
      return "2G";
    case Rate::R3G:
      return "3G";
    case Rate::R4G:
      return "4G";
    case Rate::Unknown:
      break;
  }
  return "unknown";
}

RadioState radio() {
  std::lock_guard lock(model().mutex);
  return model().radio;
}

void setRadio(const RadioState& state) {
  std::lock_guard lock(model().mutex);
  model().radio = state;
}

void updateRadio(const std::function<void(RadioState&)>& change) {
  std::lock_guard lock(model().mutex);
  change(model().radio);
}

void setObserver(std::function<void(const SetterCall&)> observer) {
  std::lock_guard lock(model().mutex);
  model().observer = std::move(observer);
}

void setCalls(std::vector<NSString*> states) {
  std::lock_guard lock(model().mutex);
  model().calls = std::move(states);
}

}  // namespace ct

NSString* CTRegistrationGetCurrentMaxAllowedDataRate() {
  std::lock_guard lock(model().mutex);
  return ct::rateConstant(model().radio.maxRate);
}

Ref<NSArray> CTRegistrationCopySupportedDataRates() {
  std::vector<Ref<>> items;
  {
    std::lock_guard lock(model().mutex);
    for (ct::Rate r : model().radio.supported) items.emplace_back(ct::rateConstant(r));
  }
  return NSArray::make(std::move(items));
}

void CTRegistrationSetMaxAllowedDataRate(NSString* rate) {
  ct::SetterCall call{ct::SetterCall::MaxRate, ct::Rate::Unknown, ct::rateOf(rate), false, false};
  {
    std::lock_guard lock(model().mutex);
    call.oldRate = model().radio.maxRate;
    model().radio.maxRate = call.newRate;
  }
  notify(call);
}

bool CTRegistrationGetCellularDataIsEnabled() {
  std::lock_guard lock(model().mutex);
  return model().radio.dataEnabled;
}

void CTRegistrationSetCellularDataIsEnabled(bool enabled) {
  ct::SetterCall call{ct::SetterCall::Data, ct::Rate::Unknown, ct::Rate::Unknown, false, enabled};
  {
    std::lock_guard lock(model().mutex);
    call.oldData = model().radio.dataEnabled;
    model().radio.dataEnabled = enabled;
  }
  notify(call);
}

namespace {

class CTCall : public objc_object {
 public:
  static Class cls() {
    static Class c = [] {
      Class k = objc_defineClass("CTCall", NSObjectClass());
      objc::addMethod(
          k, "callState", +[](id self, SEL) -> id { return static_cast<CTCall*>(self)->state; });
      return k;
    }();
    return c;
  }
  explicit CTCall(NSString* s) : objc_object(cls()), state(s) {}
  NSString* state;  // one of the immortal constants
};

id callCenterCurrentCalls(id, SEL) {
  std::vector<Ref<>> calls;
  {
    std::lock_guard lock(model().mutex);
    for (NSString* s : model().calls) calls.push_back(objc::make<CTCall>(s));
  }
  return objc_autorelease(NSArray::make(std::move(calls)).release());
}

}  // namespace

Class CTCallCenterClass() {
  static Class cls = [] {
    Class c = objc_defineClass("CTCallCenter", NSObjectClass());
    objc::addMethod(c, "currentCalls", callCenterCurrentCalls);
    CTCall::cls();
    return c;
  }();
  return cls;
}

// The classes exist as soon as the platform is loaded, as the framework's would.
[[maybe_unused]] static const Class kCallCenterRegistered = CTCallCenterClass();
