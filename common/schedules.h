// The schedule list as the domain stores it, and the one transaction that changes it. A change
// of the schedules is a transaction on `programs` as it is stored at that moment, under the
// domain's lock: an add appends to the stored list, and a retime, a day change or a delete
// applies to the record the writer shows only when the stored list still holds that record,
// as stored (isSameStored), at the same index. Two settings pages in two processes, or a page and
// the simulator, therefore never lose each other's schedules; nothing else of the domain is
// written.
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
  ChangedElsewhere,  // the record the writer showed is no longer stored as shown; nothing written
  Failed,            // nothing written; the store has said why (log and failure sink)
};

// One change of the schedule list.
struct ProgramsChange {
  enum class Kind { Append, Replace, Remove };
  Kind kind = Kind::Append;
  long index = -1;  // Replace, Remove: the index of the entry the writer shows...
  Ref<> shown;      // ...and the writer's copy of it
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

}  // namespace kelvane::store
