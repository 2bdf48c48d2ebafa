// View controllers, the navigation controller with its stack and right bar button, and the
// popover controller.
#pragma once

#include <string>
#include <vector>

#include "platform/uikit/uibars.h"
#include "platform/uikit/uiview.h"

class UINavigationController;

class UIViewController : public UIResponder {
 public:
  static Class runtimeClass();
  explicit UIViewController(Class cls) : UIResponder(cls) {}
  ~UIViewController() override;

  // The view as the controller answers `view` (loading it when needed).
  UIView* view();
  UIView* loadedView() const { return view_.get(); }
  void setView(UIView* v);
  UINavigationItem* navigationItem();
  UINavigationController* navigationController() const { return navigation_; }
  UIViewController* parentViewController() const { return parent_; }
  // The title a navigation bar shows: the navigation item's title when one is set, else the
  // controller's `title`.
  std::string shownTitle();

 private:
  friend class UINavigationController;
  friend Class UIViewControllerClassInit();
  Ref<UIView> view_;
  Ref<NSString> title_;
  Ref<UINavigationItem> navigationItem_;
  UINavigationController* navigation_ = nullptr;  // not retained
  UIViewController* parent_ = nullptr;            // not retained
};

class UINavigationController : public UIViewController {
 public:
  static Class runtimeClass();
  explicit UINavigationController(Class cls) : UIViewController(cls) {}
  ~UINavigationController() override;

  const std::vector<Ref<UIViewController>>& viewControllers() const { return stack_; }
  UIViewController* topViewController() const {
    return stack_.empty() ? nullptr : stack_.back().get();
  }
  void push(UIViewController* vc, bool animated);
  // Pops the top controller unless it is the only one; answers it.
  Ref<UIViewController> pop(bool animated);
  // Sizes the top view to the area below the navigation bar.
  void layoutTop();
  // The area below the status and navigation bars, in the controller's view.
  CGRect contentFrame();

  static constexpr double kBarsHeight = 64;

 private:
  void show(UIViewController* vc);
  std::vector<Ref<UIViewController>> stack_;
};

enum UIPopoverArrowDirection : unsigned long {
  UIPopoverArrowDirectionUp = 1,
  UIPopoverArrowDirectionDown = 2,
  UIPopoverArrowDirectionLeft = 4,
  UIPopoverArrowDirectionRight = 8,
  UIPopoverArrowDirectionAny = 15,
};

class UIPopoverController : public objc_object {
 public:
  static Class runtimeClass();
  explicit UIPopoverController(Class cls) : objc_object(cls) {}
  ~UIPopoverController() override;

  UIViewController* contentViewController() const;
  id delegate() const { return delegate_; }
  CGSize contentSize() const { return contentSize_; }
  bool isVisible() const { return visible_; }
  // Where it was last presented: the rectangle in its view's coordinates, the same rectangle
  // in window coordinates, and the arrow directions allowed.
  CGRect presentedRect() const { return rect_; }
  CGRect presentedRectInWindow() const { return rectInWindow_; }
  const UIView* presentedInView() const { return inView_; }
  unsigned long arrowDirections() const { return arrows_; }
  int presentations() const { return presentations_; }

  void present(const CGRect& rect, UIView* inView, unsigned long arrows);
  void dismiss();
  // The user taps outside the popover: it closes and its delegate hears of it.
  bool userDismiss();

 private:
  friend Class UIPopoverControllerClassInit();
  Ref<> content_;
  id delegate_ = nullptr;  // not retained
  CGSize contentSize_{320, 216};
  bool visible_ = false;
  CGRect rect_;
  CGRect rectInWindow_;
  const UIView* inView_ = nullptr;  // identity only, never used to reach the view
  unsigned long arrows_ = 0;
  int presentations_ = 0;
};

namespace uikit {
// The popover shown last that is still visible, or nullptr.
UIPopoverController* visiblePopover();
}  // namespace uikit
