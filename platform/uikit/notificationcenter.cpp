/*
 * Sets up the runtime classes for notifications and their center, and carries out registration and
 * delivery. A post copies the matching entries under the mutex, builds one notification for all of
 * them, then messages each observer with the mutex released. The mutex guards the entry list and
 * the serial counter. Serials tie a copied entry to its place in the list, so a removal made
 * during delivery takes effect before the next call.
 */
#include "platform/uikit/notificationcenter.h"

#include <algorithm>

#include "platform/foundation/runloop.h"
#include "platform/uikit/uiruntime.h"

Class NSNotification::runtimeClass() {
  static Class cls = [] {
    Class c = objc_defineClass(kClassName, NSObjectClass());
    objc::addMethod(
        c, "name", +[](id self, SEL) -> id {
          auto* n = objc::as<NSNotification>(self);
          // Each call builds a new string; autoreleasing it leaves the caller with nothing to
          // release.
          return n ? ui::autoreleased(str(n->name())) : nullptr;
        });
    objc::addMethod(
        c, "object", +[](id self, SEL) -> id {
          auto* n = objc::as<NSNotification>(self);
          return n ? n->object() : nullptr;
        });
    objc::addMethod(
        c, "userInfo", +[](id self, SEL) -> id {
          auto* n = objc::as<NSNotification>(self);
          return n ? n->userInfo() : nullptr;
        });
    return c;
  }();
  return cls;
}

Class NSNotificationCenter::runtimeClass() {
  // A function-local static runs this block once, even when threads race here, so the class is not
  // defined twice.
  static Class cls = [] {
    Class c = ui::defineClass<NSNotificationCenter>(kClassName, NSObjectClass());
    objc::addClassMethod(
        c, "defaultCenter", +[](id, SEL) -> id { return NSNotificationCenter::defaultCenter(); });
    objc::addMethod(
        c, "addObserver:selector:name:object:",
        +[](id self, SEL, id observer, SEL selector, id name, id object) {
          if (auto* nc = objc::as<NSNotificationCenter>(self)) {
            nc->addObserver(observer, selector, ui::text(name), object);
          }
        });
    objc::addMethod(
        c, "removeObserver:", +[](id self, SEL, id observer) {
          if (auto* nc = objc::as<NSNotificationCenter>(self)) nc->removeObserver(observer);
        });
    objc::addMethod(
        c, "removeObserver:name:object:", +[](id self, SEL, id observer, id name, id) {
          if (auto* nc = objc::as<NSNotificationCenter>(self)) {
            nc->removeObserver(observer, ui::text(name));
          }
        });
    objc::addMethod(
        c, "postNotificationName:object:", +[](id self, SEL, id name, id object) {
          if (auto* nc = objc::as<NSNotificationCenter>(self)) nc->post(ui::text(name), object);
        });
    objc::addMethod(
        c, "postNotificationName:object:userInfo:",
        +[](id self, SEL, id name, id object, id userInfo) {
          if (auto* nc = objc::as<NSNotificationCenter>(self)) {
            nc->post(ui::text(name), object, userInfo);
          }
        });
    return c;
  }();
  return cls;
}

NSNotificationCenter* NSNotificationCenter::defaultCenter() {
  static NSNotificationCenter* center =  // lives for the whole process
      static_cast<NSNotificationCenter*>(class_createInstance(runtimeClass()));
  return center;
}

void NSNotificationCenter::addObserver(id observer, SEL selector, const std::string& name,
                                       id object) {
  if (!observer || !selector) return;
  std::lock_guard lock(mutex_);
  // Duplicates are kept: an observer registered twice for one name gets two calls per post.
  entries_.push_back({next_++, observer, selector, name, object});
}

void NSNotificationCenter::removeObserver(id observer, const std::string& name) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) {
    // With a name given, only entries with that exact name go. Removing "A" leaves the observer's
    // empty-name entry, which still receives "A".
    return e.observer == observer && (name.empty() || e.name == name);
  });
}

size_t NSNotificationCenter::registrations(id observer) const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [&](const Entry& e) { return e.observer == observer; }));
}

void NSNotificationCenter::post(const std::string& name, id object, id userInfo) {
  std::vector<Entry> targets;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      // An entry for "A" with sender x matches only a post of "A" from x; with a null sender it
      // matches "A" from anyone.
      if ((e.name.empty() || e.name == name) && (!e.object || e.object == object)) {
        targets.push_back(e);
      }
    }
  }
  if (targets.empty()) return;
  Ref<NSNotification> note = objc::make<NSNotification>(name, object, userInfo);
  for (const Entry& e : targets) {
    {
      // An earlier observer may have removed this one (or itself) meanwhile.
      std::lock_guard lock(mutex_);
      // Compares serials, not observers: one that was removed and added again during this post has
      // a new serial and is not called until the next post.
      bool live = std::any_of(entries_.begin(), entries_.end(),
                              [&](const Entry& x) { return x.serial == e.serial; });
      if (!live) continue;
    }
    // The lock must be released by now. The mutex is not recursive, so an observer that adds,
    // removes or posts would otherwise deadlock.
    performSelector(e.observer, e.selector, note.get());
  }
}

[[maybe_unused]] static const Class kNotificationRegistered = NSNotification::runtimeClass();
[[maybe_unused]] static const Class kCenterRegistered = NSNotificationCenter::runtimeClass();
