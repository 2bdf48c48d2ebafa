#include "common/schedules.h"

#include "common/keys.h"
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

}  // namespace kelvane::store
