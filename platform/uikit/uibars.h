// Bar button items, toolbars and navigation items.
#pragma once

#include <string>
#include <vector>

#include "platform/uikit/uiview.h"

enum UIBarButtonItemStyle : long {
  UIBarButtonItemStylePlain = 0,
  UIBarButtonItemStyleBordered = 1,
  UIBarButtonItemStyleDone = 2,
};

enum UIBarButtonSystemItem : long {
  UIBarButtonSystemItemDone = 0,
  UIBarButtonSystemItemCancel = 1,
  UIBarButtonSystemItemEdit = 2,
  UIBarButtonSystemItemSave = 3,
  UIBarButtonSystemItemFlexibleSpace = 5,
  UIBarButtonSystemItemFixedSpace = 6,
};

enum UIBarStyle : long {
  UIBarStyleDefault = 0,
  UIBarStyleBlack = 1,
  UIBarStyleBlackTranslucent = 2,
};

class UIBarButtonItem : public objc_object {
 public:
  static Class runtimeClass();
  explicit UIBarButtonItem(Class cls) : objc_object(cls) {}
  // The title, or for a system item the title it shows ("Done", "Cancel", ...; empty for
  // spaces).
  std::string title() const;
  long style() const { return style_; }
  // The system item, or -1 for a titled item.
  long systemItem() const { return systemItem_; }
  id target() const { return target_; }
  SEL action() const { return action_; }
  // What a tap does: sends the action to the target (with the item when the action takes an
  // argument). False for an item without action.
  bool press();

 private:
  friend Class UIBarButtonItemClassInit();
  std::string title_;
  long style_ = UIBarButtonItemStylePlain;
  long systemItem_ = -1;
  id target_ = nullptr;  // not retained
  SEL action_ = nullptr;
};

class UIToolbar : public UIView {
 public:
  static Class runtimeClass();
  explicit UIToolbar(Class cls) : UIView(cls) {}
  long barStyle() const { return barStyle_; }
  std::vector<UIBarButtonItem*> items() const;

 private:
  friend Class UIToolbarClassInit();
  long barStyle_ = UIBarStyleDefault;
  Ref<NSArray> items_;
};

class UINavigationItem : public objc_object {
 public:
  static Class runtimeClass();
  explicit UINavigationItem(Class cls) : objc_object(cls) {}
  NSString* title() const { return title_.get(); }
  UIBarButtonItem* rightBarButtonItem() const { return right_.get(); }
  UIBarButtonItem* leftBarButtonItem() const { return left_.get(); }

 private:
  friend Class UINavigationItemClassInit();
  Ref<NSString> title_;
  Ref<UIBarButtonItem> right_;
  Ref<UIBarButtonItem> left_;
};
