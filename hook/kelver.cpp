#include "hook/kelver.h"

#include <cmath>
#include <string_view>
#include <vector>

#include "common/keys.h"
#include "hook/reasons.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/system.h"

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
  klv::why::switching("rate-down");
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
  klv::why::switching("rate-up");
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
  klv::why::switching("data-off");
  CTRegistrationSetCellularDataIsEnabled(false);
  return YES;
}

void Kelver::switchOnData() {
  klv::why::switching("data-on");
  CTRegistrationSetCellularDataIsEnabled(true);
}

// ---- Schedule engine ----

Ref<NSDictionary> Kelver::scheduleDict() const {
  std::lock_guard lock(scheduleMutex_);
  return scheduleDict_;
}

namespace {

// Hour and minute of a time text "HH:MM": each piece's integer value; a missing piece reads
// as 0.
void splitTime(std::string_view text, int& hour, int& minute) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (text.size() == 5 && text[2] == ':' && digit(text[0]) && digit(text[1]) && digit(text[3]) &&
      digit(text[4])) {
    // The form the settings write; the general rule below reads it the same way.
    hour = (text[0] - '0') * 10 + (text[1] - '0');
    minute = (text[3] - '0') * 10 + (text[4] - '0');
    return;
  }
  size_t colon = text.find(':');
  hour = NSString::intValueOf(text.substr(0, colon));
  minute = colon == std::string_view::npos ? 0 : NSString::intValueOf(text.substr(colon + 1));
}

// The values of a schedule record's keys, found with one descent and a short walk: the keys
// sort as days < offTime < onTime, so they follow each other among the entries.
struct RecordFields {
  id days = nullptr;
  id onTime = nullptr;
  id offTime = nullptr;
};

constexpr std::string_view kDaysKey = kelvane::kDays;
constexpr std::string_view kOffTimeKey = kelvane::kOffTime;
constexpr std::string_view kOnTimeKey = kelvane::kOnTime;
static_assert(kDaysKey < kOffTimeKey && kOffTimeKey < kOnTimeKey);

RecordFields fieldsOf(const NSDictionary& record) {
  RecordFields f;
  const auto& entries = record.entries();
  for (auto it = entries.lower_bound(kDaysKey); it != entries.end(); ++it) {
    const std::string_view key = it->first;
    if (key == kDaysKey) {
      f.days = it->second.get();
    } else if (key == kOffTimeKey) {
      f.offTime = it->second.get();
    } else if (key == kOnTimeKey) {
      f.onTime = it->second.get();
      break;
    } else if (key > kOnTimeKey) {
      break;
    }
  }
  return f;
}

// Candidates already worked out in one planning run, by weekday, hour and minute: records
// tend to share their times, and each candidate costs two time-zone conversions. The weekday
// varies fastest in the slot order, so the days of one time lie within a line or two.
class CandidateCache {
 public:
  template <class Compute>
  double get(const cal::DateComponents& c, Compute compute) {
    const bool usual = c.weekday >= 1 && c.weekday <= 7 && c.hour >= 0 && c.hour < 24 &&
                       c.minute >= 0 && c.minute < 60;
    if (!usual) return compute();  // out-of-range values carry; not worth keeping
    double& slot = slots_[static_cast<size_t>((c.hour * 60 + c.minute) * 7 + c.weekday - 1)];
    if (std::isnan(slot)) slot = compute();
    return slot;
  }

 private:
  std::vector<double> slots_ = std::vector<double>(7 * 24 * 60, std::nan(""));
};

}  // namespace

void Kelver::setChangeWithDict(NSDictionary* dict) {
  KLV_ASSERT_MAIN_THREAD();
  if (!dict || dict->count() == 0) return;
  if (scheduleTimer_) {
    if (scheduleTimer_->isValid()) scheduleTimer_->invalidate();
    scheduleTimer_ = nullptr;
  }
  {
    Ref<NSDictionary> keep(dict);  // taken before the previous one is dropped
    std::lock_guard lock(scheduleMutex_);
    std::swap(scheduleDict_, keep);
  }

  auto* programs = objc::as<NSArray>(dict->objectForKey(kelvane::kPrograms));
  if (!programs || programs->count() == 0) return;

  const double now = clk::now();
  double best = NSDate::kDistantFuture;
  const char* bestValue = nullptr;
  long index = -1, bestIndex = -1;  // of the record in programs, for the reasons
  const bool onlyData = boolValue(dict->objectForKey(kelvane::kOnlyData));

  cal::Calendar calendar = cal::Calendar::system();
  // The working components: the week that contains now. Each step changes only hour, minute
  // and weekday; a weekday set by one token stays for the tokens after it.
  cal::DateComponents working = calendar.components(now);
  working.second = 0;

  CandidateCache cache;
  // The weekday of each token of the current record, read once for both passes: 1..7, 0 for
  // a string that names no day, -1 for a token that is not a string (skipped).
  std::vector<int> weekdays;
  for (const auto& item : programs->items()) {
    ++index;
    auto* record = objc::as<NSDictionary>(item.get());
    if (!record) continue;
    const RecordFields fields = fieldsOf(*record);
    auto* days = objc::as<NSArray>(fields.days);
    if (!days || days->count() == 0) continue;
    weekdays.clear();
    for (const auto& tokenValue : days->items()) {
      auto* token = objc::as<NSString>(tokenValue.get());
      weekdays.push_back(token ? kelvane::weekdayOfToken(token->str()).value_or(0) : -1);
    }
    for (const bool onPass : {true, false}) {
      id timeValue = onPass ? fields.onTime : fields.offTime;
      auto* text = objc::as<NSString>(timeValue);
      if (timeValue && !text) continue;  // a time that is not a string cannot be read
      splitTime(text ? std::string_view(text->str()) : std::string_view(), working.hour,
                working.minute);
      for (const int weekday : weekdays) {
        if (weekday < 0) continue;
        if (weekday > 0) {
          working.weekday = weekday;
        } else if (onPass) {
          NSLog("Day not found");
        }
        double candidate = cache.get(working, [&] {
          double c = calendar.dateFromWeekComponents(working);
          // Not in the future: the same local time one calendar week later, so that a
          // daylight-saving change in between does not shift it off its time of day.
          return c > now ? c : calendar.addingDays(c, 7);
        });
        if (candidate > now && candidate < best) {
          best = candidate;
          bestValue = onPass ? kelvane::kOnTime : kelvane::kOffTime;
          bestIndex = index;
        }
      }
    }
  }

  // Every candidate lies within about a week, so the earliest is armed whatever its
  // distance: an event several days ahead must still fire without another settings load.
  if (!bestValue || !(best > now) || best >= NSDate::kDistantFuture) return;
  auto info = NSMutableDictionary::make();
  info->setObject(str(bestValue), "Value");
  info->setObject(boolean(onlyData), kelvane::kOnlyData);
  scheduleTimer_ = NSTimer::make(best, this, sel_registerName("changeWithInfo:"), info.get());
  RunLoop::current()->addTimer(scheduleTimer_.get());
  klv::why::planned(bestIndex);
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
    switchOffData();
    if (!onlyData) switchOff3G();
  } else {
    if (!onlyData) switchOn3G();
    switchOnData();
  }
  kelver::resetLockBookkeeping();
  Ref<NSDictionary> dict = scheduleDict();
  setChangeWithDict(dict.get());
}

namespace kelver {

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

}  // namespace kelver
