// PSSpecifier: one row (or group) of a settings page: its name, the target with the setter
// and getter selectors that store and read its value, the controller class a link opens, the
// cell type and a dictionary of further properties (key, default, defaults domain,
// PostNotification, footerText, ...).
#pragma once

#include <string>

#include "platform/foundation/values.h"

enum PSCellType : int {
  PSGroupCell = 0,
  PSLinkCell = 1,
  PSLinkListCell = 2,
  PSListItemCell = 3,
  PSSwitchCell = 6,
  PSButtonCell = 13,
};

// Property keys the framework itself reads.
namespace psprop {
inline constexpr const char* kKey = "key";
inline constexpr const char* kDefault = "default";
inline constexpr const char* kDefaults = "defaults";  // the preferences domain
inline constexpr const char* kPostNotification = "PostNotification";
inline constexpr const char* kFooterText = "footerText";
inline constexpr const char* kAction = "action";          // selector name of a button
inline constexpr const char* kDetail = "detail";          // controller class name of a link
inline constexpr const char* kValue = "value";            // a list item's value
inline constexpr const char* kBundlePath = "bundlePath";  // folder of the page's bundle
}  // namespace psprop

class PSSpecifier : public objc_object {
 public:
  static Class runtimeClass();
  explicit PSSpecifier(Class cls);

  // +preferenceSpecifierNamed:target:set:get:detail:cell:edit:, as an owned reference.
  static Ref<PSSpecifier> make(const std::string& name, id target, SEL setter, SEL getter,
                               Class detail, int cell, Class edit);
  static Ref<PSSpecifier> group(const std::string& name);

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& identifier() const { return identifier_.empty() ? name_ : identifier_; }
  void setIdentifier(std::string identifier) { identifier_ = std::move(identifier); }
  id target() const { return target_; }
  void setTarget(id target) { target_ = target; }
  SEL setter() const { return setter_; }
  SEL getter() const { return getter_; }
  void setAccessors(SEL setter, SEL getter) {
    setter_ = setter;
    getter_ = getter;
  }
  int cellType() const { return cellType_; }
  void setCellType(int type) { cellType_ = type; }
  // The controller class a link opens (looked up by the "detail" name when none was given).
  Class detailControllerClass() const;
  void setDetailControllerClass(Class cls) { detail_ = cls; }
  Class editPaneClass() const { return edit_; }

  id property(const std::string& key) const { return properties_->objectForKey(key); }
  std::string stringProperty(const std::string& key) const;
  void setProperty(id value, const std::string& key) { properties_->setObject(value, key); }
  NSMutableDictionary* properties() const { return properties_.get(); }

  NSArray* values() const { return values_.get(); }
  NSArray* titles() const { return titles_.get(); }
  void setValuesAndTitles(NSArray* values, NSArray* titles);
  // The title shown for a value of a value list, or empty when the value is not one of them.
  std::string titleForValue(id value) const;

  // The value through the target's getter (falling back on the "value" property), and storing
  // one through its setter. A target that lacks the method, or whose method has another
  // signature, leaves the value alone (with a log line).
  Ref<> readValue();
  void writeValue(id value);

 private:
  std::string name_;
  std::string identifier_;
  id target_ = nullptr;  // not retained: the page that owns the specifier
  SEL setter_ = nullptr;
  SEL getter_ = nullptr;
  Class detail_ = nullptr;
  Class edit_ = nullptr;
  int cellType_ = PSGroupCell;
  Ref<NSMutableDictionary> properties_;
  Ref<NSArray> values_;
  Ref<NSArray> titles_;
};
