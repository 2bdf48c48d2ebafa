/*
 * Defines the runtime classes for bar button items, toolbars and navigation items, and the C++
 * calls that read a toolbar's items and press a button. Runtime initializers and setters fill
 * private fields, which the C++ accessors then read. Each class is built by a named function that
 * the header declares a friend, and runtimeClass caches its result so that it runs once. The
 * constants at the end trigger this during static initialization.
 */
#include "platform/uikit/uibars.h"

#include "platform/foundation/runloop.h"
#include "platform/uikit/uiruntime.h"
#include "platform/uikit/uiscreen.h"

namespace {
UIBarButtonItem* itemOf(id obj) {
  return objc::as<UIBarButtonItem>(obj);
}
UIToolbar* toolbarOf(id obj) {
  return objc::as<UIToolbar>(obj);
}
UINavigationItem* navItemOf(id obj) {
  return objc::as<UINavigationItem>(obj);
}
}  // namespace

// ---- UIBarButtonItem ----

std::string UIBarButtonItem::title() const {
  // The value -1 marks a titled item. For any other value the stored title is ignored, and the
  // default branch gives spaces and unlisted values an empty title.
  switch (systemItem_) {
    case -1:
      return title_;
    case UIBarButtonSystemItemDone:
      return "Done";
    case UIBarButtonSystemItemCancel:
      return "Cancel";
    case UIBarButtonSystemItemEdit:
      return "Edit";
    case UIBarButtonSystemItemSave:
      return "Save";
    default:
      return "";
  }
}

bool UIBarButtonItem::press() {
  if (!target_ || !action_) return false;
  // The action may drop the last other reference to this item, for example by replacing the
  // toolbar's items. This reference keeps it alive until the call returns.
  Ref<UIBarButtonItem> keep(this);
  performSelector(target_, action_, this);
  return true;
}

Class UIBarButtonItemClassInit() {
  Class c = ui::defineClass<UIBarButtonItem>("UIBarButtonItem", NSObjectClass());
  objc::addMethod(
      c, "initWithTitle:style:target:action:",
      +[](id self, SEL, id title, long style, id target, SEL action) -> id {
        auto* item = itemOf(self);
        // The system item stays at its initial -1, which makes title() return this text.
        item->title_ = ui::text(title);
        item->style_ = style;
        item->target_ = target;
        item->action_ = action;
        return self;
      });
  objc::addMethod(
      c, "initWithBarButtonSystemItem:target:action:",
      +[](id self, SEL, long systemItem, id target, SEL action) -> id {
        auto* item = itemOf(self);
        item->systemItem_ = systemItem;
        // Only Done gets the emphasized style: system item 0 gives style 2, while Cancel (1) gives
        // style 0.
        item->style_ = systemItem == UIBarButtonSystemItemDone ? UIBarButtonItemStyleDone
                                                               : UIBarButtonItemStylePlain;
        item->target_ = target;
        item->action_ = action;
        return self;
      });
  objc::addMethod(
      c, "title", +[](id self, SEL) -> id { return ui::autoreleased(str(itemOf(self)->title())); });
  objc::addMethod(
      c, "style", +[](id self, SEL) -> long { return itemOf(self)->style(); });
  objc::addMethod(
      c, "target", +[](id self, SEL) -> id { return itemOf(self)->target(); });
  objc::addMethod(
      c, "action", +[](id self, SEL) -> SEL { return itemOf(self)->action(); });
  return c;
}

Class UIBarButtonItem::runtimeClass() {
  static Class cls = UIBarButtonItemClassInit();
  return cls;
}

// ---- UIToolbar ----

std::vector<UIBarButtonItem*> UIToolbar::items() const {
  std::vector<UIBarButtonItem*> out;
  // No array has been set yet, or it was cleared; both read as an empty list.
  if (!items_) return out;
  for (const auto& item : items_->items()) {
    // Elements that are not bar button items are skipped, so the result can be shorter than the
    // array. The pointers are borrowed: the array's references keep the items alive, not the
    // vector.
    if (auto* b = itemOf(item.get())) out.push_back(b);
  }
  return out;
}

Class UIToolbarClassInit() {
  // Asking for the superclass through its function creates it on demand, so this works whatever
  // order the files' static initializers run in.
  Class c = ui::defineClass<UIToolbar>("UIToolbar", UIView::runtimeClass());
  objc::addMethod(
      c, "barStyle", +[](id self, SEL) -> long { return toolbarOf(self)->barStyle_; });
  objc::addMethod(
      c, "setBarStyle:", +[](id self, SEL, long s) { toolbarOf(self)->barStyle_ = s; });
  objc::addMethod(
      c, "items", +[](id self, SEL) -> id { return toolbarOf(self)->items_.get(); });
  objc::addMethod(
      c, "setItems:", +[](id self, SEL, id items) {
        // Anything that is not an array casts to null, so passing nil or another class clears the
        // items.
        toolbarOf(self)->items_ = Ref<NSArray>(objc::as<NSArray>(items));
      });
  objc::addMethod(
      c, "setItems:animated:", +[](id self, SEL, id items, BOOL) {
        // The change is immediate; the animated flag has no effect.
        toolbarOf(self)->items_ = Ref<NSArray>(objc::as<NSArray>(items));
      });
  // A toolbar is as wide as the screen and 44 points high.
  objc::addMethod(
      c, "sizeThatFits:", +[](id, SEL, CGSize) -> CGSize {
        // The offered size is ignored. On a screen 320 points wide the answer is 320 by 44
        // whatever was asked.
        return CGSize{uiscreen::bounds().size.width, 44};
      });
  return c;
}

Class UIToolbar::runtimeClass() {
  static Class cls = UIToolbarClassInit();
  return cls;
}

// ---- UINavigationItem ----

Class UINavigationItemClassInit() {
  Class c = ui::defineClass<UINavigationItem>("UINavigationItem", NSObjectClass());
  objc::addMethod(
      c, "initWithTitle:", +[](id self, SEL, id title) -> id {
        // The reference held here keeps the title alive after the caller releases it; a value that
        // is not a string leaves the title nil.
        navItemOf(self)->title_ = Ref<NSString>(objc::as<NSString>(title));
        return self;
      });
  objc::addMethod(
      c, "title", +[](id self, SEL) -> id { return navItemOf(self)->title_.get(); });
  objc::addMethod(
      c, "setTitle:", +[](id self, SEL, id title) {
        navItemOf(self)->title_ = Ref<NSString>(objc::as<NSString>(title));
      });
  objc::addMethod(
      c, "rightBarButtonItem", +[](id self, SEL) -> id { return navItemOf(self)->right_.get(); });
  objc::addMethod(
      c, "setRightBarButtonItem:", +[](id self, SEL, id item) {
        // The navigation item owns its buttons. Passing nil, or an object that is not a bar button
        // item, empties the slot and releases the previous button.
        navItemOf(self)->right_ = Ref<UIBarButtonItem>(itemOf(item));
      });
  objc::addMethod(
      c, "setRightBarButtonItem:animated:", +[](id self, SEL, id item, BOOL) {
        navItemOf(self)->right_ = Ref<UIBarButtonItem>(itemOf(item));
      });
  objc::addMethod(
      c, "leftBarButtonItem", +[](id self, SEL) -> id { return navItemOf(self)->left_.get(); });
  objc::addMethod(
      c, "setLeftBarButtonItem:", +[](id self, SEL, id item) {
        navItemOf(self)->left_ = Ref<UIBarButtonItem>(itemOf(item));
      });
  return c;
}

Class UINavigationItem::runtimeClass() {
  static Class cls = UINavigationItemClassInit();
  return cls;
}

[[maybe_unused]] static const Class kBarItemRegistered = UIBarButtonItem::runtimeClass();
[[maybe_unused]] static const Class kToolbarRegistered = UIToolbar::runtimeClass();
[[maybe_unused]] static const Class kNavItemRegistered = UINavigationItem::runtimeClass();
