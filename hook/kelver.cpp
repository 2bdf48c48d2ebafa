#include "hook/kelver.h"

#include <optional>

#include "common/keys.h"
#include "hook/owed.h"
#include "hook/planner.h"
#include "hook/reasons.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/system.h"

namespace klv {
namespace {

// Maps a settings rate code to its constant; nullptr for a code that is ignored.
NSString* rateForCode(int code) {
  switch (static_cast<unsigned>(code)) {
    case kelvane::kRateAutomatic:
      return kCTRegistrationDataRateUnknown;
    case kelvane::kRate2G:
      return kCTRegistrationDataRate2G;
    case kelvane::kRate3G:
      return kCTRegistrationDataRate3G;
    case kelvane::kRate4G:
      return kCTRegistrationDataRate4G;
    default:
      return nullptr;
  }
}

bool sameRate(NSString* a, NSString* b) {
  return isEqual(a, b);
}

Kelver* gShared = nullptr;

// ---- Runtime methods: the selectors that are sent by name ----
id mSharedInstance(id, SEL) {
  return Kelver::sharedInstance();
}
void mSetMin(id self, SEL, int code) {
  static_cast<Kelver*>(self)->setMinNetworkRate(code);
}
void mSetMax(id self, SEL, int code) {
  static_cast<Kelver*>(self)->setMaxNetworkRate(code);
}
BOOL mIs3G(id self, SEL) {
  return static_cast<Kelver*>(self)->is3GEnabled();
}
BOOL mOff3G(id self, SEL) {
  return static_cast<Kelver*>(self)->switchOff3G();
}
void mOn3G(id self, SEL) {
  static_cast<Kelver*>(self)->switchOn3G();
}
BOOL mOffData(id self, SEL) {
  return static_cast<Kelver*>(self)->switchOffData();
}
void mOnData(id self, SEL) {
  static_cast<Kelver*>(self)->switchOnData();
}
BOOL mCanChange(id self, SEL) {
  return static_cast<Kelver*>(self)->canChangeState();
}
BOOL mOnCall(id self, SEL) {
  return static_cast<Kelver*>(self)->isOnPhoneCall();
}
BOOL mMyWi(id self, SEL) {
  return static_cast<Kelver*>(self)->isMyWiDisabled();
}
void mSetChange(id self, SEL, id dict) {
  static_cast<Kelver*>(self)->setChangeWithDict(objc::as<NSDictionary>(dict));
}
void mChangeWithInfo(id self, SEL, id timer) {
  static_cast<Kelver*>(self)->changeWithInfo(objc::as<NSTimer>(timer));
}

objc_object* makeKelver(Class cls) {
  return new Kelver(cls);
}

}  // namespace

Class Kelver::runtimeClass() {
  static Class cls = [] {
    Class c = objc_defineClass(kClassName, NSObjectClass(), makeKelver);
    objc::addClassMethod(c, "sharedInstance", mSharedInstance);
    objc::addMethod(c, "setMinNetworkRate:", mSetMin);
    objc::addMethod(c, "setMaxNetworkRate:", mSetMax);
    objc::addMethod(c, "is3GEnabled", mIs3G);
    objc::addMethod(c, "_KLVswitchOff3G", mOff3G);
    objc::addMethod(c, "_KLVswitchOn3G", mOn3G);
    objc::addMethod(c, "_KLVswitchOffData", mOffData);
    objc::addMethod(c, "_KLVswitchOnData", mOnData);
    objc::addMethod(c, "canChangeState", mCanChange);
    objc::addMethod(c, "isOnPhoneCall", mOnCall);
    objc::addMethod(c, "isMyWiDisabled", mMyWi);
    objc::addMethod(c, "setChangeWithDict:", mSetChange);
    objc::addMethod(c, "changeWithInfo:", mChangeWithInfo);
    return c;
  }();
  return cls;
}

Kelver* Kelver::sharedInstance() {
  // The first call happens during start-up on the main thread, before any other thread
  // can ask.
  if (!gShared) {
    id obj = objc::send<id>(runtimeClass(), "alloc");
    gShared = static_cast<Kelver*>(objc::send<id>(obj, "init"));
  }
  return gShared;
}

void Kelver::setMinNetworkRate(int code) {
  if (NSString* r = rateForCode(code)) minNetworkRate_.store(r);
}

void Kelver::setMaxNetworkRate(int code) {
  if (NSString* r = rateForCode(code)) maxNetworkRate_.store(r);
}

NSString* Kelver::minNetworkRate() const {
  NSString* r = minNetworkRate_.load();
  return r ? r : kCTRegistrationDataRateUnknown;
}

NSString* Kelver::maxNetworkRate() const {
  NSString* r = maxNetworkRate_.load();
  return r ? r : kCTRegistrationDataRateUnknown;
}

// ---- Radio switcher ----

BOOL Kelver::is3GEnabled() {
  NSString* current = CTRegistrationGetCurrentMaxAllowedDataRate();
  return sameRate(current, kCTRegistrationDataRate4G) ||
                 sameRate(current, kCTRegistrationDataRate3G)
             ? YES
             : NO;
}

BOOL Kelver::switchOff3G() {
  if (!is3GEnabled()) return NO;
  klv::why::switching(kelvane::why::Operation::RateDown);
  Ref<NSArray> supported = CTRegistrationCopySupportedDataRates();
  NSString* custom = minNetworkRate();
  if (!sameRate(custom, kCTRegistrationDataRateUnknown)) {
    NSLog("Kelvane - Using Custom Min");
    CTRegistrationSetMaxAllowedDataRate(custom);
    return YES;
  }
  for (NSString* r : {kCTRegistrationDataRate2G, kCTRegistrationDataRate3G}) {
    if (supported && supported->containsObject(r)) {
      CTRegistrationSetMaxAllowedDataRate(r);
      return YES;
    }
  }
  return NO;
}

void Kelver::switchOn3G() {
  klv::why::switching(kelvane::why::Operation::RateUp);
  Ref<NSArray> supported = CTRegistrationCopySupportedDataRates();
  NSString* custom = maxNetworkRate();
  if (!sameRate(custom, kCTRegistrationDataRateUnknown)) {
    NSLog("Kelvane - Using Custom Max");
    CTRegistrationSetMaxAllowedDataRate(custom);
    return;
  }
  for (NSString* r : {kCTRegistrationDataRate4G, kCTRegistrationDataRate3G}) {
    if (supported && supported->containsObject(r)) {
      CTRegistrationSetMaxAllowedDataRate(r);
      return;
    }
  }
}

BOOL Kelver::switchOffData() {
  if (!CTRegistrationGetCellularDataIsEnabled()) return NO;
  klv::why::switching(kelvane::why::Operation::DataOff);
  CTRegistrationSetCellularDataIsEnabled(false);
  return YES;
}

void Kelver::switchOnData() {
  klv::why::switching(kelvane::why::Operation::DataOn);
  CTRegistrationSetCellularDataIsEnabled(true);
}

// ---- Schedule engine ----

Ref<NSDictionary> Kelver::scheduleDict() const {
  std::lock_guard lock(scheduleMutex_);
  return scheduleDict_;
}

void Kelver::setChangeWithDict(NSDictionary* dict) {
  KLV_ASSERT_MAIN_THREAD();
  if (!dict || dict->count() == 0) return;
  if (scheduleTimer_) {
    if (scheduleTimer_->isValid()) scheduleTimer_->invalidate();
    scheduleTimer_ = nullptr;
    armedRecord_ = nullptr;
  }
  {
    Ref<NSDictionary> keep(dict);  // taken before the previous one is dropped
    std::lock_guard lock(scheduleMutex_);
    std::swap(scheduleDict_, keep);
  }

  auto* programs = objc::as<NSArray>(dict->objectForKey(kelvane::kPrograms));
  // A schedule that holds the radio and is no longer stored gives back what it holds.
  scheduleReplanned(programs);
  if (!programs || programs->count() == 0) return;

  const bool onlyData = boolValue(dict->objectForKey(kelvane::kOnlyData));
  const std::optional<PlannedEvent> next =
      planNextEvent(readScheduleRecords(programs), clk::now(), cal::Calendar::system());
  if (!next) return;
  const char* bestValue = next->on ? kelvane::kOnTime : kelvane::kOffTime;
  auto info = NSMutableDictionary::make();
  info->setObject(str(bestValue), "Value");
  info->setObject(boolean(onlyData), kelvane::kOnlyData);
  scheduleTimer_ = NSTimer::make(next->due, this, sel_registerName("changeWithInfo:"), info.get());
  armedRecord_ = Ref<NSDictionary>(objc::as<NSDictionary>(programs->objectAtIndex(next->index)));
  RunLoop::current()->addTimer(scheduleTimer_.get());
  klv::why::planned(static_cast<long>(next->index));
}

void Kelver::changeWithInfo(NSTimer* timer) {
  KLV_ASSERT_MAIN_THREAD();
  auto* info = timer ? objc::as<NSDictionary>(timer->userInfo()) : nullptr;
  const bool off =
      info && stringValue(info->objectForKey("Value")) == std::string(kelvane::kOffTime);
  const bool onlyData = info && boolValue(info->objectForKey(kelvane::kOnlyData));
  klv::why::For why(klv::why::Occasion::Schedule, klv::why::Point::Count, klv::why::plannedRecord(),
                    !off);
  if (off) {
    sys::trace("Kelvane: schedule offTime");
    const BOOL data = switchOffData();
    const BOOL rate = onlyData ? NO : switchOff3G();
    // The record holds what its off event switched off until an on event or its removal.
    scheduleSwitchedOff(timer == scheduleTimer_.get() ? armedRecord_.get() : nullptr, data, rate);
  } else {
    sys::trace("Kelvane: schedule onTime");
    scheduleSwitchOn(onlyData);
  }
  resetLockBookkeeping();
  Ref<NSDictionary> dict = scheduleDict();
  setChangeWithDict(dict.get());
}

float systemVersion() {
  id device = objc::sendClass<id>("UIDevice", "currentDevice");
  return floatValue(objc::send<id>(device, "systemVersion"));
}

void resetLockBookkeeping() {
  // The lock controller of the running hook group carries the lock bookkeeping.
  id controller = systemVersion() < 7.0f
                      ? objc::sendClass<id>("SBAwayController", "sharedAwayController")
                      : objc::sendClass<id>("SBDeviceLockController", "sharedController");
  SEL reset = sel_registerName("resetBooleans");
  if (controller && objc::respondsTo(controller, reset)) objc::send<void>(controller, reset);
}

}  // namespace klv
