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

Stored storePrograms(const ProgramsChange& change, Ref<NSMutableArray>* after) {
  Ref<NSMutableArray> seen;  // the list as stored, with the change when it was made
  prefs::Update done = prefs::updateDomain(kDomain, [&](NSMutableDictionary* domain) {
    auto* stored = objc::as<NSArray>(domain->objectForKey(kPrograms));
    // The values handed in are shared with readers: the list is built anew.
    auto list = NSMutableArray::make(stored ? stored->items() : std::vector<Ref<>>{});
    const bool atIndex = change.index >= 0 && static_cast<size_t>(change.index) < list->count();
    const bool asShown =
        atIndex &&
        isSameStored(list->objectAtIndex(static_cast<size_t>(change.index)), change.shown.get());
    switch (change.kind) {
      case ProgramsChange::Kind::Append:
        list->addObject(deepCopy(change.record.get()).get());
        break;
      case ProgramsChange::Kind::Replace:
        if (!asShown) break;
        list->replaceObjectAtIndex(static_cast<size_t>(change.index),
                                   deepCopy(change.record.get()).get());
        break;
      case ProgramsChange::Kind::Remove:
        if (!asShown) break;
        list->removeObjectAtIndex(static_cast<size_t>(change.index));
        break;
    }
    const bool changed = change.kind == ProgramsChange::Kind::Append || asShown;
    // An absent `programs` stays absent when nothing is written.
    if (changed) domain->setObject(list.get(), kPrograms);
    seen = programsOf(domain);
    return changed;
  });
  if (after) *after = done == prefs::Update::Failed ? programsOf(readSettings().get()) : seen;
  switch (done) {
    case prefs::Update::Written:
      return Stored::Yes;
    case prefs::Update::Unchanged:
      return Stored::ChangedElsewhere;
    case prefs::Update::Failed:
      break;
  }
  return Stored::Failed;
}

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
