#include "common/settings.h"

namespace kelvane {

const Setting* settingOf(std::string_view key) {
  for (const Setting& s : kSettings) {
    if (key == s.key) return &s;
  }
  return key.rfind(kAppKeyPrefix, 0) == 0 ? &kAppSetting : nullptr;
}

bool readable(id stored) {
  return objc::as<NSNumber>(stored) || objc::as<NSString>(stored);
}

int valueInForce(const Setting& setting, id stored) {
  if (!readable(stored)) return setting.byDefault;
  switch (setting.type) {
    case KeyType::Switch:
      return boolValue(stored) ? 1 : 0;
    case KeyType::Seconds:
    case KeyType::RateCode:
      return intValue(stored);
    case KeyType::Records:
      break;
  }
  return setting.byDefault;
}

int valueInForce(const NSDictionary* domain, std::string_view key) {
  const Setting* setting = settingOf(key);
  if (!setting) return 0;
  return valueInForce(*setting, domain ? domain->objectForKey(key) : nullptr);
}

}  // namespace kelvane
