// How the settings pages read and write the preferences domain. The whole domain is read
// into a new dictionary. A write hands the store only what the page changed, so that a key
// changed elsewhere since the page's last read is never written back with a stale value:
//   - a row of the root pane stores its one key;
//   - a change of the schedules is the transaction of common/schedules.h on `programs` as it
//     is stored at that moment.
// Every write answers whether it is in place; the page posts the change notification only
// after one that is (and after a selection that writes nothing).
#pragma once

#include <string>

#include "common/schedules.h"
#include "platform/foundation/values.h"

namespace kelvane::store {

// Stores one key of the root pane's rows. Answers whether it is in place.
bool storeValue(const std::string& key, id value);

// The value a row shows for `key` when the domain stores `stored`: what the hook library's
// loader takes from it (common/settings.h: a number or a text, read as a boolean for the
// switches, as a whole number for the delay and the rates), or nullptr when the loader would
// take the key's default. A readable value of any other key is shown as stored.
Ref<> valueInForce(const std::string& key, id stored);

// Posts the change notification on the Darwin notify center, delivered immediately. The first
// post of the process that no running host heard is said on standard error as "no running
// host heard this change" (the rows' posts too); nothing else changes for the caller.
void postChanged();

// Gives a list page of the bundle the rows of this domain: readPreferenceValue: answers what
// is in force (valueInForce, else the row's default), and setPreferenceValue:specifier:
// stores the key, posts the row's notification once the value is in place, and shows the
// rows as stored when it is not. Rows of other domains behave as the list page's own.
void addStoredRows(Class listPage);

}  // namespace kelvane::store
