// A compact object runtime: named classes with a superclass and a metaclass, interned
// selectors, instance and class methods with type encodings, typed message sends that check
// the encoding, method replacement, and reference-counted objects with autorelease pools.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

using BOOL = signed char;
inline constexpr BOOL YES = 1;
inline constexpr BOOL NO = 0;

struct objc_class;
struct objc_selector;
using Class = objc_class*;
using SEL = const objc_selector*;
using IMP = void (*)();

struct CGSize {
  double width = 0;
  double height = 0;
};

// Every object of the runtime. C++ subclasses carry their own state; the runtime class
// (`isa`) decides which methods a message finds.
struct objc_object {
  explicit objc_object(Class cls) : isa_(cls) {}
  objc_object(const objc_object&) = delete;
  objc_object& operator=(const objc_object&) = delete;
  virtual ~objc_object() = default;

  Class isa() const { return isa_; }
  int32_t retainCount() const { return refs_.load(std::memory_order_relaxed); }
  // The kind tag of the C++ class that made the object; 0 unless that class (or a base of
  // it) declares one. objc::as<T> tests it instead of walking the type information for the
  // classes that give their tags a range (objc::KindRange).
  uint8_t kindTag() const { return kindTag_; }

 protected:
  // For classes with a kind tag: the most derived tagged class passes its own. The tag sits
  // in the padding after the reference count, so it costs no space.
  objc_object(Class cls, uint8_t kindTag) : isa_(cls), kindTag_(kindTag) {}

 private:
  friend void objc_retain_raw(objc_object*);
  friend bool objc_release_raw(objc_object*);
  Class isa_;
  std::atomic<int32_t> refs_{1};
  const uint8_t kindTag_ = 0;
};
using id = objc_object*;

// Creates the C++ object behind an instance of a class (and its subclasses).
using objc_factory = objc_object* (*)(Class cls);

struct objc_class : objc_object {
  objc_class(Class meta, Class super, std::string name, bool isMeta);
  const std::string& name() const { return name_; }
  Class superclass() const { return super_; }
  bool isMetaClass() const { return isMeta_; }

 private:
  friend struct RuntimeAccess;
  std::string name_;
  Class super_;
  bool isMeta_;
  objc_factory factory_ = nullptr;
};

// ---- The C-style surface the deliverables use ----
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);
Class objc_getClass(const char* name);  // nullptr for an unknown name
Class object_getClass(id obj);          // the class of an object (the metaclass of a class)
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);
bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types);
IMP class_getMethodImplementation(Class cls, SEL sel);  // nullptr when none answers
const char* class_getMethodTypes(Class cls, SEL sel);   // nullptr when none answers
bool class_respondsToSelector(Class cls, SEL sel);
// Replaces the implementation that `cls` answers `sel` with and stores the previous one in
// `*previous`. Nothing happens for an absent class or a selector the class does not answer.
void MSHookMessageEx(Class cls, SEL sel, IMP replacement, IMP* previous);

// Creates and registers a class with its metaclass; an existing class of that name is answered
// as it is. `factory` makes instances (inherited by subclasses when null).
Class objc_defineClass(const char* name, Class superclass, objc_factory factory = nullptr);
id class_createInstance(Class cls);

void objc_retain_raw(objc_object* obj);
bool objc_release_raw(objc_object* obj);  // true when the object was destroyed
inline id objc_retain(id obj) {
  if (obj) objc_retain_raw(obj);
  return obj;
}
inline void objc_release(id obj) {
  if (obj) objc_release_raw(obj);
}
id objc_autorelease(id obj);
void* objc_autoreleasePoolPush();
void objc_autoreleasePoolPop(void* token);

namespace objc {

// RAII autorelease scope.
class AutoreleasePool {
 public:
  AutoreleasePool() : token_(objc_autoreleasePoolPush()) {}
  ~AutoreleasePool() { objc_autoreleasePoolPop(token_); }
  AutoreleasePool(const AutoreleasePool&) = delete;
  AutoreleasePool& operator=(const AutoreleasePool&) = delete;

 private:
  void* token_;
};

// Strong reference to a runtime object.
template <class T = objc_object>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  // Takes a new reference to `p`.
  explicit Ref(T* p) : p_(p) { objc_retain(p_); }
  Ref(const Ref& o) : p_(o.p_) { objc_retain(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(const Ref<U>& o) : p_(o.get()) {
    objc_retain(p_);
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  Ref(Ref<U>&& o) noexcept : p_(o.release()) {}
  ~Ref() { objc_release(p_); }
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  // Adopts a reference the caller already owns (a +1 result such as alloc or a copy).
  static Ref adopt(T* p) {
    Ref r;
    r.p_ = p;
    return r;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  operator T*() const { return p_; }
  T* release() { return std::exchange(p_, nullptr); }

 private:
  T* p_ = nullptr;
};

template <class T, class... A>
Ref<T> make(A&&... args) {
  return Ref<T>::adopt(new T(std::forward<A>(args)...));
}

// The kind tags a tagged C++ class and all its C++ subclasses carry, as a specialization
// with `static constexpr uint8_t first, last;`. Tags are numbered so that a class's range
// covers exactly the tagged classes derived from it (a class and its subclasses take
// consecutive tags); an untagged subclass carries the tag of its nearest tagged base. A class
// without a specialization is tested with dynamic_cast.
template <class T>
struct KindRange {};

template <class T>
concept HasKindRange = requires {
  { KindRange<T>::first } -> std::convertible_to<uint8_t>;
  { KindRange<T>::last } -> std::convertible_to<uint8_t>;
};

// Checked down-cast of a runtime object to a C++ class; nullptr when it is not one.
template <class T>
T* as(id obj) {
  using Plain = std::remove_cv_t<T>;
  if constexpr (HasKindRange<Plain>) {
    static_assert(std::is_base_of_v<objc_object, Plain>);
    if (!obj) return nullptr;
    const uint8_t tag = obj->kindTag();
    return tag >= KindRange<Plain>::first && tag <= KindRange<Plain>::last ? static_cast<T*>(obj)
                                                                           : nullptr;
  } else {
    return dynamic_cast<T*>(obj);
  }
}

// ---- Type encodings ----
template <class T, class = void>
struct Encoding;
template <>
struct Encoding<void> {
  static constexpr const char* value = "v";
};
template <>
struct Encoding<BOOL> {
  static constexpr const char* value = "c";
};
template <>
struct Encoding<bool> {
  static constexpr const char* value = "B";
};
template <>
struct Encoding<int> {
  static constexpr const char* value = "i";
};
template <>
struct Encoding<unsigned> {
  static constexpr const char* value = "I";
};
template <>
struct Encoding<long> {
  static constexpr const char* value = "q";
};
template <>
struct Encoding<long long> {
  static constexpr const char* value = "q";
};
template <>
struct Encoding<unsigned long> {
  static constexpr const char* value = "Q";
};
template <>
struct Encoding<unsigned long long> {
  static constexpr const char* value = "Q";
};
template <>
struct Encoding<float> {
  static constexpr const char* value = "f";
};
template <>
struct Encoding<double> {
  static constexpr const char* value = "d";
};
template <>
struct Encoding<SEL> {
  static constexpr const char* value = ":";
};
template <>
struct Encoding<Class> {
  static constexpr const char* value = "#";
};
template <>
struct Encoding<const char*> {
  static constexpr const char* value = "*";
};
template <>
struct Encoding<CGSize> {
  static constexpr const char* value = "{CGSize=dd}";
};
template <class T>
struct Encoding<
    T*, std::enable_if_t<std::is_base_of_v<objc_object, T> && !std::is_base_of_v<objc_class, T>>> {
  static constexpr const char* value = "@";
};
template <class T>
struct Encoding<
    T*, std::enable_if_t<!std::is_base_of_v<objc_object, T> && !std::is_same_v<T, const char> &&
                         !std::is_same_v<T, const objc_selector>>> {
  static constexpr const char* value = "^v";
};
template <class T>
struct Encoding<Ref<T>> {
  static constexpr const char* value = "@";
};

template <class R, class... A>
std::string encodingOf() {
  std::string s = Encoding<R>::value;
  s += "@:";
  ((s += Encoding<A>::value), ...);
  return s;
}

// Stops the process with a clear message (unknown selector, encoding mismatch).
[[noreturn]] void fatal(const std::string& message);

// Finds the implementation `obj` answers `sel` with, checked against `types`.
IMP lookupChecked(id obj, SEL sel, const std::string& types);

inline SEL sel(const char* name) {
  return sel_registerName(name);
}

// Typed message send. A message to nullptr does nothing and answers zero.
template <class R = void, class... A>
R send(id obj, SEL s, A... args) {
  if (!obj) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  }
  IMP imp = lookupChecked(obj, s, encodingOf<R, A...>());
  return reinterpret_cast<R (*)(id, SEL, A...)>(imp)(obj, s, args...);
}
template <class R = void, class... A>
R send(id obj, const char* s, A... args) {
  return send<R, A...>(obj, sel_registerName(s), args...);
}
template <class R = void, class... A>
R send(Class cls, const char* s, A... args) {
  return send<R, A...>(static_cast<id>(cls), sel_registerName(s), args...);
}
// Sends to the class of that name; nothing (zero) when the class does not exist.
template <class R = void, class... A>
R sendClass(const char* className, const char* s, A... args) {
  return send<R, A...>(static_cast<id>(objc_getClass(className)), sel_registerName(s), args...);
}

// Adds a method whose type encoding follows from the function's own signature.
template <class R, class Self, class... A>
bool addMethod(Class cls, const char* selName, R (*fn)(Self, SEL, A...)) {
  static_assert(std::is_convertible_v<Self, id>, "the receiver must be an object");
  return class_addMethod(cls, sel_registerName(selName), reinterpret_cast<IMP>(fn),
                         encodingOf<R, A...>().c_str());
}
template <class R, class Self, class... A>
bool addClassMethod(Class cls, const char* selName, R (*fn)(Self, SEL, A...)) {
  return addMethod(object_getClass(static_cast<id>(cls)), selName, fn);
}

// Whether the object answers the selector (respondsToSelector:).
bool respondsTo(id obj, SEL sel);

// The encoding of a method stripped of the offsets some encodings carry.
std::string normalizeEncoding(std::string_view types);

}  // namespace objc
