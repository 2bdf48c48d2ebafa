// Index paths (section and row) and index sets, as the table view uses them.
#pragma once

#include <set>
#include <vector>

#include "platform/foundation/values.h"

class NSIndexPath : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSIndexPath);
  NSIndexPath(long section, long row) : objc_object(runtimeClass()), section_(section), row_(row) {}
  // +indexPathForRow:inSection:, autoreleased.
  static NSIndexPath* forRow(long row, long section);
  static Ref<NSIndexPath> make(long row, long section) {
    return objc::make<NSIndexPath>(section, row);
  }
  long section() const { return section_; }
  long row() const { return row_; }

 private:
  long section_;
  long row_;
};

class NSIndexSet : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSIndexSet);
  NSIndexSet() : objc_object(runtimeClass()) {}
  explicit NSIndexSet(std::set<unsigned long> indexes)
      : objc_object(runtimeClass()), indexes_(std::move(indexes)) {}
  // +indexSetWithIndex:, autoreleased.
  static NSIndexSet* withIndex(unsigned long index);
  const std::set<unsigned long>& indexes() const { return indexes_; }

 private:
  std::set<unsigned long> indexes_;
};

// The section and row of an index path object; -1 for anything else.
long indexPathSection(id obj);
long indexPathRow(id obj);
