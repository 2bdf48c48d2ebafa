#include "settings/settings_store.h"

#include <atomic>
#include <cstdio>

#include "common/keys.h"
#include "common/settings.h"
#include "platform/corefoundation/notify.h"
#include "platform/corefoundation/preferences.h"
#include "platform/preferences/pscontrollers.h"
#include "platform/uikit/uiruntime.h"

namespace kelvane::store {

namespace {

// Posts a change; the first post of the process that no running host heard is said on
// standard error, since the change was stored and nothing else would tell that it waits.
void announce(const std::string& name) {
  CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                  str(name).get(), nullptr, nullptr,
                                                  kCFNotificationDeliverImmediately);
  static std::atomic<bool> told{false};
  if (!notify::lastPostHeard() && !told.exchange(true)) {
    std::fputs("no running host heard this change\n", stderr);
  }
}

// The key of a row of this domain, or empty for any other row.
std::string rowKey(PSSpecifier* s) {
  return s && s->stringProperty(psprop::kDefaults) == kDomain ? s->stringProperty(psprop::kKey)
                                                              : std::string();
}

id readRow(id, SEL, id row) {
  auto* specifier = objc::as<PSSpecifier>(row);
  std::string key = rowKey(specifier);
  if (key.empty()) return ui::autoreleased(ps::readPreferenceValue(specifier));
  // One read of the file per row, as the list page's own rows do.
  Ref<> shown = valueInForce(key, prefs::readDomain(kDomain)->objectForKey(key));
  if (!shown) shown = Ref<>(specifier->property(psprop::kDefault));
  return ui::autoreleased(std::move(shown));
}

void writeRow(id self, SEL, id value, id row) {
  auto* specifier = objc::as<PSSpecifier>(row);
  std::string key = rowKey(specifier);
  if (key.empty()) {
    ps::setPreferenceValue(value, specifier);
    return;
  }
  if (!value) return;
  Ref<PSSpecifier> keep(specifier);
  if (!storeValue(key, value)) {
    // Nothing was stored (the store has said why): the rows show what is.
    objc::send(self, "reloadSpecifiers");
    return;
  }
  std::string post = specifier->stringProperty(psprop::kPostNotification);
  if (!post.empty()) announce(post);
}

}  // namespace

bool storeValue(const std::string& key, id value) {
  auto change = NSDictionary::make({{key, deepCopy(value)}});
  return prefs::writeDomain(kDomain, change.get());
}

Ref<> valueInForce(const std::string& key, id stored) {
  if (!readable(stored)) return nullptr;
  const Setting* setting = settingOf(key);
  switch (setting ? setting->type : KeyType::Records) {
    case KeyType::Switch:
      return boolean(kelvane::valueInForce(*setting, stored) != 0);
    case KeyType::Seconds:
    case KeyType::RateCode:
      return num(kelvane::valueInForce(*setting, stored));
    case KeyType::Records:
      break;
  }
  return Ref<>(stored);
}

void postChanged() {
  announce(kNotification);
}

void addStoredRows(Class listPage) {
  objc::addMethod(listPage, "readPreferenceValue:", readRow);
  objc::addMethod(listPage, "setPreferenceValue:specifier:", writeRow);
}

}  // namespace kelvane::store
