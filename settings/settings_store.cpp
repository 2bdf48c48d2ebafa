#include "settings/settings_store.h"

#include "common/keys.h"
#include "platform/corefoundation/notify.h"
#include "platform/corefoundation/preferences.h"

namespace kelvane::store {

Ref<NSMutableDictionary> readSettings() {
  auto settings = NSMutableDictionary::make();
  Ref<NSString> domain = str(kDomain);
  Ref<NSArray> keys =
      CFPreferencesCopyKeyList(domain.get(), kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  if (keys) {
    Ref<NSDictionary> values = CFPreferencesCopyMultiple(
        keys.get(), domain.get(), kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    if (values) settings->addEntriesFromDictionary(values.get());
  }
  return settings;
}

Ref<NSMutableArray> programsOf(const NSDictionary* settings) {
  auto out = NSMutableArray::make();
  auto* stored = settings ? objc::as<NSArray>(settings->objectForKey(kPrograms)) : nullptr;
  if (!stored) return out;
  for (const auto& record : stored->items()) {
    if (objc::as<NSDictionary>(record.get())) {
      out->addObject(deepCopy(record.get(), true).get());
    } else {
      out->addObject(record.get());
    }
  }
  return out;
}

NSDictionary* recordAt(const NSArray* programs, long index) {
  if (!programs || index < 0 || static_cast<size_t>(index) >= programs->count()) return nullptr;
  return objc::as<NSDictionary>(programs->objectAtIndex(static_cast<size_t>(index)));
}

void storePrograms(const NSArray* programs) {
  auto change = NSDictionary::make({{kPrograms, deepCopy(const_cast<NSArray*>(programs))}});
  CFPreferencesSetMultiple(change.get(), nullptr, str(kDomain).get(), kCFPreferencesCurrentUser,
                           kCFPreferencesAnyHost);
}

void postChanged() {
  CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                  str(kNotification).get(), nullptr, nullptr,
                                                  kCFNotificationDeliverImmediately);
}

}  // namespace kelvane::store
