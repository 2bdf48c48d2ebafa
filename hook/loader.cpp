// The settings loader: the domain into the settings part of the runtime flags record, the
// rates into the radio switcher, the whole dictionary into the schedule engine.
#include "common/keys.h"
#include "common/settings.h"
#include "hook/flags.h"
#include "hook/kelver.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/system.h"

namespace klv {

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

  // Each key as common/settings.h reads it: its default when absent or not readable.
  auto inForce = [d](const char* key) { return kelvane::valueInForce(d, key); };
  set(f.KLVEnabled, inForce(kelvane::kEnabled) != 0);
  f.lockDelay.store(inForce(kelvane::kDelayTime));
  set(f.onlyData, inForce(kelvane::kOnlyData) != 0);
  set(f.lockEnabledKLV, inForce(kelvane::kLockEnabled) != 0);
  set(f.keepEDGE, inForce(kelvane::kLockEDGE) != 0);
  set(f.ignoreCharging, inForce(kelvane::kCharging) != 0);
  objc::send<void, int>(Kelver::sharedInstance(), "setMinNetworkRate:", inForce(kelvane::kMinRate));
  objc::send<void, int>(Kelver::sharedInstance(), "setMaxNetworkRate:", inForce(kelvane::kMaxRate));

  if (sys::traceEnabled()) sys::trace("Loading Kelvane Dict: " + describe(d));
  if (d->count() > 0) {
    objc::send<void, id>(Kelver::sharedInstance(), "setChangeWithDict:", d);
  }
  sys::trace("Loaded");
}
}  // namespace klv
