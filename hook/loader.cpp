// The settings loader: the domain into the settings part of the runtime flags record, the
// rates into the radio switcher, the whole dictionary into the schedule engine.
#include "common/keys.h"
#include "hook/flags.h"
#include "hook/kelver.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/system.h"

namespace klv {

namespace {

// A stored value the flags can be read from: a number or a text (their own conversions).
// Anything else cannot be read, and the key's default applies as if it were absent.
id readable(const NSDictionary* d, const char* key) {
  id v = d->objectForKey(key);
  return objc::as<NSNumber>(v) || objc::as<NSString>(v) ? v : nullptr;
}

}  // namespace

void loadKelvaneSettings(CFNotificationCenterRef, void*, NSString*, const void*, NSDictionary*) {
  KLV_ASSERT_MAIN_THREAD();
  Flags& f = flags();
  f.settingsDict = nullptr;
  f.settingsDict = NSMutableDictionary::make();

  Ref<NSString> domain = str(kelvane::kDomain);
  Ref<NSArray> keys =
      CFPreferencesCopyKeyList(domain.get(), kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  if (keys) {
    Ref<NSDictionary> values = CFPreferencesCopyMultiple(
        keys.get(), domain.get(), kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    f.settingsDict->addEntriesFromDictionary(values.get());
  }
  NSMutableDictionary* d = f.settingsDict.get();

  id enabled = readable(d, kelvane::kEnabled);
  set(f.KLVEnabled, enabled ? boolValue(enabled) : true);
  id delay = readable(d, kelvane::kDelayTime);
  f.lockDelay.store(delay ? intValue(delay) : kelvane::kDefaultDelayTime);
  set(f.onlyData, boolValue(readable(d, kelvane::kOnlyData)));
  set(f.lockEnabledKLV, boolValue(readable(d, kelvane::kLockEnabled)));
  set(f.keepEDGE, boolValue(readable(d, kelvane::kLockEDGE)));
  set(f.ignoreCharging, boolValue(readable(d, kelvane::kCharging)));

  id minRate = readable(d, kelvane::kMinRate);
  objc::send<void, int>(Kelver::sharedInstance(),
                        "setMinNetworkRate:", minRate ? intValue(minRate) : 0);
  id maxRate = readable(d, kelvane::kMaxRate);
  objc::send<void, int>(Kelver::sharedInstance(),
                        "setMaxNetworkRate:", maxRate ? intValue(maxRate) : 0);

  if (sys::traceEnabled()) sys::trace("Loading Kelvane Dict: " + describe(d));
  if (d->count() > 0) {
    objc::send<void, id>(Kelver::sharedInstance(), "setChangeWithDict:", d);
  }
  sys::trace("Loaded");
}
}  // namespace klv
