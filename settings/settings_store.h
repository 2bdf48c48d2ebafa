// How the settings pages read and write the preferences domain. The whole domain is read
// into a new dictionary. A write hands the store only what the page changed, so that a key
// changed elsewhere since the page's last read is never written back with a stale value:
//   - a row of the root pane stores its one key;
//   - a change of the schedules is a transaction on `programs` as it is stored at that
//     moment, under the domain's lock: an add appends to the stored list, and a retime, a
//     day change or a delete applies to the record the page shows only when the stored list
//     still holds the same record at the same index. Two pages in two processes, or a page
//     and the simulator, therefore never lose each other's schedules.
// Every write answers whether it is in place; the page posts the change notification only
// after one that is (and after a selection that writes nothing).
#pragma once

#include <string>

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

// What became of a write.
enum class Stored {
  Yes,               // in place
  ChangedElsewhere,  // the record the page showed is no longer stored as shown; nothing written
  Failed,            // nothing written; the store has said why (log and failure sink)
};

// One change of the schedule list.
struct ProgramsChange {
  enum class Kind { Append, Replace, Remove };
  Kind kind = Kind::Append;
  long index = -1;  // Replace, Remove: the index of the entry the page shows...
  Ref<> shown;      // ...and the page's copy of it
  Ref<> record;     // Append, Replace: the new entry
  static ProgramsChange append(Ref<> record) { return {Kind::Append, -1, nullptr, record}; }
  static ProgramsChange replace(long index, Ref<> shown, Ref<> record) {
    return {Kind::Replace, index, shown, record};
  }
  static ProgramsChange remove(long index, Ref<> shown) {
    return {Kind::Remove, index, shown, nullptr};
  }
};

// Applies `change` to `programs` as stored now, as one transaction; no other key is written
// or removed. `after`, when given, receives copies of the list as it is stored afterwards
// (as programsOf gives them), also when the change was not made.
Stored storePrograms(const ProgramsChange& change, Ref<NSMutableArray>* after = nullptr);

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
