/*
 * Puts index paths and index sets behind runtime classes, with factories that return autoreleased
 * objects. The runtime getters receive untyped objects and pass through the two checked functions
 * near the end, which turn a wrong class into -1.
 */
#include "platform/uikit/nsindexpath.h"

#include "platform/uikit/uiruntime.h"

Class NSIndexPath::runtimeClass() {
  static Class cls = [] {
    Class c = objc_defineClass(kClassName, NSObjectClass());
    objc::addClassMethod(
        c, "indexPathForRow:inSection:", +[](id, SEL, long row, long section) -> id {
          return NSIndexPath::forRow(row, section);
        });
    objc::addMethod(
        c, "row", +[](id self, SEL) -> long { return indexPathRow(self); });
    objc::addMethod(
        c, "section", +[](id self, SEL) -> long { return indexPathSection(self); });
    objc::addMethod(
        c, "isEqual:", +[](id self, SEL, id other) -> BOOL {
          // A null or an object of another class leaves o null, so the comparison ends in false
          // before any field is read.
          auto* o = objc::as<NSIndexPath>(other);
          return o && o->row() == indexPathRow(self) && o->section() == indexPathSection(self);
        });
    return c;
  }();
  return cls;
}

NSIndexPath* NSIndexPath::forRow(long row, long section) {
  // Row comes first here and in make, but the constructor takes the section first; make does the
  // swap. Row 2, section 1 is built as (1, 2).
  return ui::autoreleased(make(row, section));
}

Class NSIndexSet::runtimeClass() {
  static Class cls = [] {
    Class c = objc_defineClass(kClassName, NSObjectClass());
    objc::addClassMethod(
        c, "indexSetWithIndex:", +[](id, SEL, unsigned long index) -> id {
          return NSIndexSet::withIndex(index);
        });
    objc::addMethod(
        c, "count", +[](id self, SEL) -> unsigned long {
          auto* s = objc::as<NSIndexSet>(self);
          return s ? s->indexes().size() : 0;
        });
    return c;
  }();
  return cls;
}

NSIndexSet* NSIndexSet::withIndex(unsigned long index) {
  return ui::autoreleased(objc::make<NSIndexSet>(std::set<unsigned long>{index}));
}

long indexPathSection(id obj) {
  auto* p = objc::as<NSIndexPath>(obj);
  // Real positions start at 0, so -1 cannot be mistaken for the first section.
  return p ? p->section() : -1;
}

long indexPathRow(id obj) {
  auto* p = objc::as<NSIndexPath>(obj);
  return p ? p->row() : -1;
}

[[maybe_unused]] static const Class kIndexPathRegistered = NSIndexPath::runtimeClass();
[[maybe_unused]] static const Class kIndexSetRegistered = NSIndexSet::runtimeClass();
