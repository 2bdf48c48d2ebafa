// Headless views: colours, the responder chain with the first responder, views with frames,
// tags and subviews, labels, switches and the key window.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/values.h"
#include "platform/uikit/uigeometry.h"

// ---- UIColor: a named colour ----
class UIColor : public objc_object {
 public:
  KLV_RUNTIME_CLASS(UIColor);
  explicit UIColor(std::string name) : objc_object(runtimeClass()), name_(std::move(name)) {}
  const std::string& name() const { return name_; }
  // The shared colours (never released): +darkTextColor, +blackColor, +whiteColor, +clearColor,
  // and the system tint that views inherit when no ancestor sets one.
  static UIColor* named(const std::string& name);
  static UIColor* darkText() { return named("darkTextColor"); }
  static UIColor* systemTint() { return named("systemBlueColor"); }

 private:
  std::string name_;
};

// The name of a colour value, or empty.
std::string colorName(id color);

// ---- UIResponder ----
class UIResponder : public objc_object {
 public:
  static Class runtimeClass();
  explicit UIResponder(Class cls) : objc_object(cls) {}
  ~UIResponder() override;
};

class UIViewController;

// ---- UIView ----
enum UIViewAutoresizing : unsigned long {
  UIViewAutoresizingNone = 0,
  UIViewAutoresizingFlexibleWidth = 1 << 1,
  UIViewAutoresizingFlexibleHeight = 1 << 4,
};

class UIView : public UIResponder {
 public:
  static Class runtimeClass();
  explicit UIView(Class cls) : UIResponder(cls) {}
  ~UIView() override;

  const CGRect& frame() const { return frame_; }
  // Sets the frame; a new size lays the view out again (through its `layoutSubviews`).
  void setFrame(const CGRect& frame);
  CGRect bounds() const { return CGRect{CGPoint{}, frame_.size}; }
  long tag() const { return tag_; }
  void setTag(long tag) { tag_ = tag; }
  UIView* superview() const { return superview_; }
  const std::vector<Ref<UIView>>& subviews() const { return subviews_; }
  void addSubview(UIView* view);
  void removeFromSuperview();
  bool isDescendantOf(const UIView* ancestor) const;
  // The window the view is in, or nullptr.
  UIView* window() const;
  unsigned long autoresizingMask() const { return autoresizingMask_; }
  void setAutoresizingMask(unsigned long mask) { autoresizingMask_ = mask; }
  // Number of `setNeedsLayout` requests so far.
  int layoutRequests() const { return layoutRequests_; }
  bool hidden() const { return hidden_; }
  // The view's own tint colour, else the nearest ancestor's, else the system tint.
  UIColor* tintColor() const;
  void setTintColor(UIColor* color) { tint_ = Ref<UIColor>(color); }
  UIViewController* viewController() const { return controller_; }

 protected:
  friend class UIViewController;
  friend class UIWindow;
  friend class UITableView;
  friend class UITableViewCell;
  CGRect frame_;
  long tag_ = 0;
  UIView* superview_ = nullptr;  // not retained
  std::vector<Ref<UIView>> subviews_;
  unsigned long autoresizingMask_ = 0;
  int layoutRequests_ = 0;
  bool needsLayout_ = false;
  bool hidden_ = false;
  Ref<UIColor> tint_;
  UIViewController* controller_ = nullptr;  // the controller whose view this is, not retained
};

// ---- UILabel ----
enum NSTextAlignment : long {
  NSTextAlignmentLeft = 0,
  NSTextAlignmentCenter = 1,
  NSTextAlignmentRight = 2,
};

class UILabel : public UIView {
 public:
  static Class runtimeClass();
  explicit UILabel(Class cls) : UIView(cls) {}
  static Ref<UILabel> make();
  NSString* text() const { return text_.get(); }
  void setText(NSString* t) { text_ = Ref<NSString>(t); }
  UIColor* textColor() const { return color_ ? color_.get() : UIColor::named("blackColor"); }
  void setTextColor(UIColor* c) { color_ = Ref<UIColor>(c); }
  long textAlignment() const { return alignment_; }
  void setTextAlignment(long a) { alignment_ = a; }
  // The size the text needs in the headless metrics (9 points per character, 21 high).
  CGSize textSize() const;

 private:
  Ref<NSString> text_;
  Ref<UIColor> color_;
  long alignment_ = NSTextAlignmentLeft;
};

// ---- UISwitch ----
class UISwitch : public UIView {
 public:
  static Class runtimeClass();
  explicit UISwitch(Class cls) : UIView(cls) {}
  bool isOn() const { return on_; }
  void setOn(bool on) { on_ = on; }
  // What a user's flip does: change the state, then send the action to the target.
  void userToggle();

 private:
  friend Class UISwitchClassInit();
  bool on_ = false;
  id target_ = nullptr;  // not retained
  SEL action_ = nullptr;
};

// ---- UIWindow ----
class UIWindow : public UIView {
 public:
  static Class runtimeClass();
  explicit UIWindow(Class cls) : UIView(cls) {}
  UIViewController* rootViewController() const;
  void setRootViewController(UIViewController* vc);

 private:
  Ref<> root_;  // a UIViewController
};

namespace uikit {

// The current first responder, or nullptr.
UIResponder* firstResponder();
// Asks the first responder to resign when it is `view` or lies inside it (the view leaves
// the screen).
void resignFirstResponderWithin(UIView* view);

// The key window: sized to the screen, it holds the root view controller's view.
UIWindow* keyWindow();
void setKeyWindow(UIWindow* window);
// A new key window of the screen's size showing `root`.
Ref<UIWindow> makeKeyWindow(UIViewController* root);

// The device turns: the screen's bounds follow the orientation, the key window and what it
// shows are laid out for them, and then UIDeviceOrientationDidChangeNotification is posted
// with the current device as sender.
void rotateDevice(int orientation);

}  // namespace uikit
