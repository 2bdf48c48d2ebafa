/*
 * Implements the settings row and publishes it to the object runtime, so that C++ code and message
 * sends work on the same object. A value is read or stored by a message to the target, sent after
 * answersWith has confirmed the method's signature. Without a usable getter, reading falls back on
 * the specifier's own property dictionary; storing goes there when the target or the setter is
 * absent. The methods registered in runtimeClass convert self with specOf and forward to the C++
 * members.
 */
#include "platform/preferences/psspecifier.h"

#include <algorithm>

#include "platform/foundation/system.h"
#include "platform/uikit/uiruntime.h"

namespace {

PSSpecifier* specOf(id obj) {
  return objc::as<PSSpecifier>(obj);
}

// Whether `target` answers `sel` with exactly the signature `types`.
bool answersWith(id target, SEL sel, const char* types) {
  // The test comes before the send because objc::send stops the process when the method is absent
  // or has another encoding.
  if (!target || !sel || !objc::respondsTo(target, sel)) return false;
  // Digits are offsets and are dropped before comparing, so a method typed "@24@0:8@16" matches
  // "@@:@".
  return objc::normalizeEncoding(class_getMethodTypes(object_getClass(target), sel)) == types;
}

}  // namespace

PSSpecifier::PSSpecifier(Class cls) : objc_object(cls), properties_(NSMutableDictionary::make()) {}

Ref<PSSpecifier> PSSpecifier::make(const std::string& name, id target, SEL setter, SEL getter,
                                   Class detail, int cell, Class edit) {
  // The reference from allocInit moves into the result without another retain, so the caller ends
  // up owning it.
  auto specifier = Ref<PSSpecifier>::adopt(specOf(ui::allocInit(runtimeClass()).release()));
  specifier->name_ = name;
  specifier->target_ = target;
  specifier->setter_ = setter;
  specifier->getter_ = getter;
  specifier->detail_ = detail;
  specifier->cellType_ = cell;
  specifier->edit_ = edit;
  return specifier;
}

Ref<PSSpecifier> PSSpecifier::group(const std::string& name) {
  return make(name, nullptr, nullptr, nullptr, nullptr, PSGroupCell, nullptr);
}

Class PSSpecifier::detailControllerClass() const {
  // An explicit class wins over the "detail" name. The name is looked up on each call, so a class
  // registered after the specifier was made is still found; an unknown name gives nullptr.
  if (detail_) return detail_;
  std::string name = stringProperty(psprop::kDetail);
  return name.empty() ? nullptr : objc_getClass(name.c_str());
}

std::string PSSpecifier::stringProperty(const std::string& key) const {
  return stringValue(property(key)).value_or(std::string());
}

void PSSpecifier::setValuesAndTitles(NSArray* values, NSArray* titles) {
  // The arrays are retained, not copied, and are paired by index: title i belongs to value i.
  values_ = Ref<NSArray>(values);
  titles_ = Ref<NSArray>(titles);
}

std::string PSSpecifier::titleForValue(id value) const {
  if (!values_ || !titles_ || !value) return {};
  // Stopping at the shorter array keeps both lookups in range: with three values and two titles,
  // the third value gets the empty string.
  size_t n = std::min(values_->count(), titles_->count());
  for (size_t i = 0; i < n; ++i) {
    if (isEqual(values_->objectAtIndex(i), value)) {
      return stringValue(titles_->objectAtIndex(i)).value_or(std::string());
    }
  }
  return {};
}

Ref<> PSSpecifier::readValue() {
  objc::AutoreleasePool pool;
  // "@@:@" is a method that returns an object and takes one, the specifier. The returned Ref takes
  // its own reference before the pool drains, so an autoreleased answer survives.
  if (answersWith(target_, getter_, "@@:@"))
    return Ref<>(objc::send<id>(target_, getter_, static_cast<id>(this)));
  // Logged only when a getter was configured; a specifier without target or getter goes quietly to
  // its "value" property.
  if (target_ && getter_) {
    sys::log("Preferences: " + std::string(class_getName(object_getClass(target_))) +
             " does not answer " + sel_getName(getter_) + " with a value for \"" + name_ + "\"");
  }
  return Ref<>(property(psprop::kValue));
}

void PSSpecifier::writeValue(id value) {
  objc::AutoreleasePool pool;
  // The setter may make the page drop its specifiers; this reference keeps the object alive until
  // the call is over.
  Ref<PSSpecifier> keep(this);
  if (answersWith(target_, setter_, "v@:@@")) {
    objc::send(target_, setter_, value, static_cast<id>(this));
    return;
  }
  // A configured setter that cannot be called ends the store here, leaving the "value" property as
  // it was.
  if (target_ && setter_) {
    sys::log("Preferences: " + std::string(class_getName(object_getClass(target_))) +
             " does not answer " + sel_getName(setter_) + " to store \"" + name_ + "\"");
    return;
  }
  setProperty(value, psprop::kValue);
}

Class PSSpecifier::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<PSSpecifier>("PSSpecifier", NSObjectClass());
    // The unary plus turns the captureless lambda into a function pointer, from whose signature
    // the encoding is derived. The cell argument is an int and encodes as "i"; a send that passes
    // a long encodes "q" and is stopped by lookupChecked.
    objc::addClassMethod(
        c, "preferenceSpecifierNamed:target:set:get:detail:cell:edit:",
        +[](id, SEL, id name, id target, SEL set, SEL get, Class detail, int cell,
            Class edit) -> id {
          return ui::autoreleased(
              PSSpecifier::make(ui::text(name), target, set, get, detail, cell, edit));
        });
    objc::addClassMethod(
        c, "groupSpecifierWithName:", +[](id, SEL, id name) -> id {
          return ui::autoreleased(PSSpecifier::group(ui::text(name)));
        });
    objc::addClassMethod(
        c, "emptyGroupSpecifier",
        +[](id, SEL) -> id { return ui::autoreleased(PSSpecifier::group("")); });
    objc::addMethod(
        c, "name", +[](id self, SEL) -> id { return ui::autoreleased(str(specOf(self)->name())); });
    objc::addMethod(
        c, "setName:", +[](id self, SEL, id name) { specOf(self)->setName(ui::text(name)); });
    objc::addMethod(
        c, "identifier",
        +[](id self, SEL) -> id { return ui::autoreleased(str(specOf(self)->identifier())); });
    objc::addMethod(
        c, "setIdentifier:", +[](id self, SEL, id ident) {
          specOf(self)->setIdentifier(ui::text(ident));
        });
    objc::addMethod(
        c, "target", +[](id self, SEL) -> id { return specOf(self)->target(); });
    objc::addMethod(
        c, "setTarget:", +[](id self, SEL, id t) { specOf(self)->setTarget(t); });
    objc::addMethod(
        c, "cellType", +[](id self, SEL) -> int { return specOf(self)->cellType(); });
    objc::addMethod(
        c, "setCellType:", +[](id self, SEL, int t) { specOf(self)->setCellType(t); });
    objc::addMethod(
        c, "detailControllerClass",
        +[](id self, SEL) -> Class { return specOf(self)->detailControllerClass(); });
    objc::addMethod(
        c, "setDetailControllerClass:", +[](id self, SEL, Class cls) {
          specOf(self)->setDetailControllerClass(cls);
        });
    objc::addMethod(
        c, "editPaneClass", +[](id self, SEL) -> Class { return specOf(self)->editPaneClass(); });
    objc::addMethod(
        c, "propertyForKey:", +[](id self, SEL, id key) -> id {
          return specOf(self)->property(ui::text(key));
        });
    objc::addMethod(
        c, "setProperty:forKey:", +[](id self, SEL, id value, id key) {
          specOf(self)->setProperty(value, ui::text(key));
        });
    objc::addMethod(
        c, "properties", +[](id self, SEL) -> id { return specOf(self)->properties(); });
    objc::addMethod(
        c, "values", +[](id self, SEL) -> id { return specOf(self)->values(); });
    objc::addMethod(
        c, "titles", +[](id self, SEL) -> id { return specOf(self)->titles(); });
    objc::addMethod(
        c, "setValues:titles:", +[](id self, SEL, id values, id titles) {
          // An argument that is not an array becomes nullptr, after which titleForValue answers
          // empty.
          specOf(self)->setValuesAndTitles(objc::as<NSArray>(values), objc::as<NSArray>(titles));
        });
    return c;
  }();
  return cls;
}

// Registers the class during static initialization, so it can be found by name before any C++ code
// makes a specifier.
[[maybe_unused]] static const Class kSpecifierRegistered = PSSpecifier::runtimeClass();
