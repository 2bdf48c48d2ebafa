// How the settings pages read and write the preferences domain: the whole domain is read
// into a new dictionary; a write hands the store only the keys the page changed, which the
// store merges into the domain as it is at that moment, so that a key changed elsewhere
// since the page's last read is never written back with a stale value. After each write the
// page posts the change notification.
#pragma once

#include "platform/foundation/values.h"

namespace kelvane::store {

// Every key and value of the domain, as a new mutable dictionary (empty for an empty or
// missing domain).
Ref<NSMutableDictionary> readSettings();

// A new mutable array of copies of the schedule records under `programs` (empty when the
// entry is absent or not an array). Each record that is a dictionary is copied as a mutable
// dictionary; any other entry is kept as it is, so that indexes stay those of the store.
Ref<NSMutableArray> programsOf(const NSDictionary* settings);

// The record at `index` when there is one and it is a dictionary, else nullptr.
NSDictionary* recordAt(const NSArray* programs, long index);

// Hands the store the `programs` array, merged into the domain under its key; no other key is
// written or removed.
void storePrograms(const NSArray* programs);

// Posts the change notification on the Darwin notify center, delivered immediately.
void postChanged();

}  // namespace kelvane::store
