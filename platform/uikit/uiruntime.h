// Helpers the view classes and their subclasses share: calling the superclass's
// implementation, asking optional delegate methods, defining classes backed by C++ types, and
// handing back autoreleased results.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "platform/foundation/values.h"
#include "platform/uikit/uigeometry.h"

namespace ui {

// Sends `selName` to `self` using the implementation that the superclass of `cls` answers
// with: what `[super ...]` does inside a method of `cls`. Stops the process loudly when the
// superclass has no such method or its encoding differs from the call.
template <class R = void, class... A>
R sendSuper(Class cls, id self, const char* selName, A... args) {
  SEL s = sel_registerName(selName);
  Class super = class_getSuperclass(cls);
  IMP imp = super ? class_getMethodImplementation(super, s) : nullptr;
  if (!imp) {
    objc::fatal(std::string("[super ") + selName + "] from " + class_getName(cls) +
                ": the superclass does not answer it");
  }
  std::string want = objc::encodingOf<R, A...>();
  if (objc::normalizeEncoding(class_getMethodTypes(super, s)) != want) {
    objc::fatal(std::string("[super ") + selName + "] from " + class_getName(cls) +
                ": sent with encoding \"" + want + "\" but the method has \"" +
                class_getMethodTypes(super, s) + "\"");
  }
  return reinterpret_cast<R (*)(id, SEL, A...)>(imp)(self, s, args...);
}

// Sends an optional message: nothing (nullopt) when `obj` is nil or does not answer it.
template <class R, class... A>
std::optional<R> ask(id obj, const char* selName, A... args) {
  SEL s = sel_registerName(selName);
  if (!objc::respondsTo(obj, s)) return std::nullopt;
  return objc::send<R, A...>(obj, s, args...);
}
// The same for a message without result; answers whether it was sent.
template <class... A>
bool tell(id obj, const char* selName, A... args) {
  SEL s = sel_registerName(selName);
  if (!objc::respondsTo(obj, s)) return false;
  objc::send<void, A...>(obj, s, args...);
  return true;
}

// Defines a runtime class whose instances are the C++ type `T` (constructed from the class).
template <class T>
Class defineClass(const char* name, Class superclass) {
  return objc_defineClass(name, superclass, [](Class cls) -> objc_object* { return new T(cls); });
}

// Hands a new object to the caller without ownership (a getter's autoreleased result).
template <class T>
T* autoreleased(Ref<T> obj) {
  return static_cast<T*>(objc_autorelease(obj.release()));
}

// `[[cls alloc] init]` as an owned reference.
inline Ref<> allocInit(Class cls) {
  return Ref<>::adopt(objc::send<id>(objc::send<id>(cls, "alloc"), "init"));
}

// The text of a string value, or empty.
inline std::string text(id obj) {
  return stringValue(obj).value_or(std::string());
}

}  // namespace ui
