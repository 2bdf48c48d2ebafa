/*
 * Keeps the process-wide tables of selectors, classes and methods, and manages object lifetime. A
 * typed send passes through lookupChecked, which walks from the object's class up its superclasses
 * and compares encodings before handing back the implementation. Defining classes, adding methods
 * and hooking take the registry lock exclusively, while lookups share it. Reference counts are
 * atomic and need no lock, and autorelease pools form a separate stack on each thread.
 */
#include "platform/runtime/runtime.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

// Interned by sel_registerName: one object per name, so selectors can be compared and used as map
// keys by address.
struct objc_selector {
  std::string name;
};

// The friend through which this code reaches the private factory and superclass of a class.
struct RuntimeAccess {
  static objc_factory& factory(Class c) { return c->factory_; }
  static void setSuper(Class c, Class super) { c->super_ = super; }
};

namespace {

struct Method {
  IMP imp;
  std::string types;
};

// All class and method tables. Methods are added and replaced at start-up and when bundles
// load; lookups run on any thread, so the tables sit behind one reader/writer lock.
struct Registry {
  std::shared_mutex mutex;
  // The selectors are held by pointer, so their addresses stay valid when the table rehashes.
  std::unordered_map<std::string, std::unique_ptr<objc_selector>> selectors;
  std::unordered_map<std::string, Class> classes;
  std::map<std::pair<Class, SEL>, Method> methods;
};

Registry& registry() {
  static Registry* r = new Registry;  // lives for the whole process
  return *r;
}

// The caller must hold the registry lock. The nearest class wins, so a subclass's entry hides the
// inherited one; a null class finds nothing.
const Method* findMethodLocked(Registry& r, Class cls, SEL sel) {
  for (Class c = cls; c; c = c->superclass()) {
    auto it = r.methods.find({c, sel});
    if (it != r.methods.end()) return &it->second;
  }
  return nullptr;
}

objc_object* defaultFactory(Class cls) {
  return new objc_object(cls);
}

// The innermost pool of this thread, or nullptr when none is open.
thread_local std::vector<id>* tlsPool = nullptr;

}  // namespace

objc_class::objc_class(Class meta, Class super, std::string name, bool isMeta)
    : objc_object(meta), name_(std::move(name)), super_(super), isMeta_(isMeta) {}

SEL sel_registerName(const char* name) {
  Registry& r = registry();
  {
    std::shared_lock lock(r.mutex);
    auto it = r.selectors.find(name);
    if (it != r.selectors.end()) return it->second.get();
  }
  std::unique_lock lock(r.mutex);
  auto& slot = r.selectors[name];
  // Another thread may have added the name between the two locks, so the slot is tested again;
  // replacing it would invalidate a SEL already given out.
  if (!slot) slot = std::make_unique<objc_selector>(objc_selector{name});
  return slot.get();
}

const char* sel_getName(SEL sel) {
  return sel ? sel->name.c_str() : "<null selector>";
}

Class objc_getClass(const char* name) {
  if (!name) return nullptr;
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  auto it = r.classes.find(name);
  return it == r.classes.end() ? nullptr : it->second;
}

Class object_getClass(id obj) {
  return obj ? obj->isa() : nullptr;
}
const char* class_getName(Class cls) {
  return cls ? cls->name().c_str() : "nil";
}
Class class_getSuperclass(Class cls) {
  return cls ? cls->superclass() : nullptr;
}

Class objc_defineClass(const char* name, Class superclass, objc_factory factory) {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  auto it = r.classes.find(name);
  // The first definition wins: the superclass and factory passed by a later call are ignored.
  if (it != r.classes.end()) return it->second;
  // Metaclasses mirror the class chain, which is how class methods are inherited. For Sub under a
  // root Base, a class message searches Sub's metaclass, Base's metaclass, then Base itself.
  Class superMeta = superclass ? superclass->isa() : nullptr;
  // Metaclasses are never released; their own class pointer is left empty.
  auto* meta = new objc_class(nullptr, superMeta, name, true);
  auto* cls = new objc_class(meta, superclass, name, false);
  // The root metaclass inherits from the root class, so class objects answer the root's
  // instance methods (respondsToSelector: and friends).
  if (!superclass) RuntimeAccess::setSuper(meta, cls);
  RuntimeAccess::factory(cls) = factory;
  r.classes[name] = cls;
  return cls;
}

id class_createInstance(Class cls) {
  if (!cls) return nullptr;
  for (Class c = cls; c; c = c->superclass()) {
    // The nearest factory up the chain is used but receives the requested class, so a subclass
    // without a factory gets its parent's C++ object with its own isa.
    if (objc_factory f = RuntimeAccess::factory(c)) return f(cls);
  }
  return defaultFactory(cls);
}

bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types) {
  if (!cls || !sel || !imp || !types) return false;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  // The key includes the class itself, so overriding an inherited method succeeds, while adding
  // the same selector twice to one class returns false.
  auto [it, inserted] = r.methods.try_emplace({cls, sel}, Method{imp, types});
  return inserted;  // an existing method of the class itself is left alone
}

IMP class_getMethodImplementation(Class cls, SEL sel) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  const Method* m = findMethodLocked(r, cls, sel);
  return m ? m->imp : nullptr;
}

const char* class_getMethodTypes(Class cls, SEL sel) {
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  const Method* m = findMethodLocked(r, cls, sel);
  // Hooking changes only the implementation of an entry, so this text stays valid after the lock
  // is released.
  return m ? m->types.c_str() : nullptr;  // method entries are never removed
}

bool class_respondsToSelector(Class cls, SEL sel) {
  return cls && sel && class_getMethodImplementation(cls, sel) != nullptr;
}

void MSHookMessageEx(Class cls, SEL sel, IMP replacement, IMP* previous) {
  if (!cls || !sel || !replacement) return;
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  auto own = r.methods.find({cls, sel});
  if (own != r.methods.end()) {
    // The previous implementation is stored while the lock is held, before a lookup can find the
    // replacement. Hooking twice forms a chain: the second caller receives the first replacement.
    if (previous) *previous = own->second.imp;
    own->second.imp = replacement;
    return;
  }
  // Inherited: the class gets its own entry, and the previous implementation is the
  // superclass's, so calling on keeps the inherited behaviour.
  const Method* inherited = findMethodLocked(r, cls->superclass(), sel);
  // Nothing is written to previous here, so callers should initialize it to detect a hook that did
  // not take.
  if (!inherited) return;
  if (previous) *previous = inherited->imp;
  // The inherited encoding is copied, so checked sends to this class keep matching. The superclass
  // and its other subclasses are unaffected.
  r.methods.emplace(std::pair{cls, sel}, Method{replacement, inherited->types});
}

void objc_retain_raw(objc_object* obj) {
  // Relaxed order is enough because the caller already holds a reference that keeps the object
  // alive.
  obj->refs_.fetch_add(1, std::memory_order_relaxed);
}

bool objc_release_raw(objc_object* obj) {
  // fetch_sub returns the count before the decrement, so 1 means this was the last reference.
  // Acquire-release order makes other threads' earlier writes visible before the delete.
  if (obj->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete obj;
    return true;
  }
  return false;
}

id objc_autorelease(id obj) {
  if (!obj) return obj;
  if (!tlsPool) {
    // No pool on this thread: keep the object until the thread ends.
    struct Orphans {
      std::vector<id> objects;
      ~Orphans() {
        for (id o : objects) objc_release(o);
      }
    };
    static thread_local Orphans orphans;
    orphans.objects.push_back(obj);
    return obj;
  }
  tlsPool->push_back(obj);
  return obj;
}

void* objc_autoreleasePoolPush() {
  auto* outer = tlsPool;
  tlsPool = new std::vector<id>;
  // The token restores the outer pool later. The value 1 stands for no outer pool, which keeps the
  // token non-null.
  return outer ? static_cast<void*>(outer) : reinterpret_cast<void*>(uintptr_t{1});
}

void objc_autoreleasePoolPop(void* token) {
  std::vector<id>* pool = tlsPool;
  // The outer pool is restored before the objects are released, so anything their destructors
  // autorelease goes there and not into the vector being walked. Pools must therefore be popped
  // innermost first.
  tlsPool = token == reinterpret_cast<void*>(uintptr_t{1}) ? nullptr
                                                           : static_cast<std::vector<id>*>(token);
  if (!pool) return;
  for (id obj : *pool) objc_release(obj);
  delete pool;
}

namespace objc {

void fatal(const std::string& message) {
  std::fprintf(stderr, "objc runtime: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

std::string normalizeEncoding(std::string_view types) {
  std::string out;
  for (char c : types) {
    if (c >= '0' && c <= '9') continue;
    out += c;
  }
  return out;
}

IMP lookupChecked(id obj, SEL s, const std::string& types) {
  Class cls = obj->isa();
  const char* prefix = cls && cls->isMetaClass() ? "+" : "-";
  Registry& r = registry();
  std::shared_lock lock(r.mutex);
  const Method* m = findMethodLocked(r, cls, s);
  if (!m) {
    lock.unlock();
    fatal(std::string(prefix) + "[" + class_getName(cls) + " " + sel_getName(s) +
          "]: unrecognized selector sent to " + (cls && cls->isMetaClass() ? "class" : "instance"));
  }
  // Only the stored encoding needs its offsets removed, since encodingOf produces none. Sending an
  // int to a method typed "v@:@" gives "v@:i" and stops the process instead of calling through a
  // wrong function type.
  if (normalizeEncoding(m->types) != types) {
    std::string have = m->types;
    lock.unlock();
    fatal(std::string(prefix) + "[" + class_getName(cls) + " " + sel_getName(s) +
          "]: sent with encoding \"" + types + "\" but the method has \"" + have + "\"");
  }
  return m->imp;
}

bool respondsTo(id obj, SEL s) {
  // For a class object isa is the metaclass, so this asks about class methods.
  return obj && class_respondsToSelector(obj->isa(), s);
}

}  // namespace objc
