/*
 * Defines the Objective-C classes for view controllers, navigation controllers and popover
 * controllers, registering lambdas that forward messages to C++ objects. Steps a subclass may
 * replace, such as `view`, `loadView` and the appearance callbacks, are sent as messages, so the
 * C++ code reaches the overrides too. A navigation controller owns its stack, while the stacked
 * controllers point back to it without a reference. Pushing and popping swap views inside one
 * container view, whose layout pass sizes the top one. Popovers draw nothing here: they record
 * where they were presented and join a main-thread list of visible ones.
 */
#include "platform/uikit/uiviewcontroller.h"

#include <algorithm>

#include "platform/foundation/mainthread.h"
#include "platform/uikit/uiruntime.h"
#include "platform/uikit/uiscreen.h"

namespace {

UIViewController* vcOf(id obj) {
  return objc::as<UIViewController>(obj);
}
UINavigationController* navOf(id obj) {
  return objc::as<UINavigationController>(obj);
}
UIPopoverController* popoverOf(id obj) {
  return objc::as<UIPopoverController>(obj);
}

// Ordered by presentation, newest last. dismiss() and the destructor both take the popover out, so
// no entry outlives its object.
std::vector<UIPopoverController*> gVisiblePopovers;  // main thread; not retained

// The navigation controller's view: it sizes the top view whenever it is laid out.
class LayoutContainerView : public UIView {
 public:
  explicit LayoutContainerView(Class cls) : UIView(cls) {}
  // Set in `loadView` and cleared by the navigation controller's destructor, because the view may
  // be retained elsewhere and be laid out after its controller is gone.
  UINavigationController* owner = nullptr;  // not retained
};

Class layoutContainerClass() {
  static Class cls = [] {
    Class c = ui::defineClass<LayoutContainerView>("UILayoutContainerView", UIView::runtimeClass());
    objc::addMethod(
        c, "layoutSubviews", +[](id self, SEL) {
          auto* v = objc::as<LayoutContainerView>(self);
          if (v && v->owner) v->owner->layoutTop();
        });
    return c;
  }();
  return cls;
}

// Null is a normal case: the first push has no previous controller to tell. The flag is converted
// to BOOL because the callbacks are registered with a BOOL parameter.
void appearance(UIViewController* vc, const char* sel, bool animated) {
  if (vc) objc::send(vc, sel, BOOL{animated});
}

}  // namespace

// ---- UIViewController ----

UIViewController::~UIViewController() {
  // The view may have been handed to another controller since. Its back pointer then names that
  // one and must stay.
  if (view_ && view_->controller_ == this) view_->controller_ = nullptr;
}

// Sends a message instead of reading view_, so an overriding `view` is honoured and a missing view
// gets loaded. Use loadedView() where loading would be wrong.
UIView* UIViewController::view() {
  return objc::as<UIView>(objc::send<id>(this, "view"));
}

// The old view is unlinked before view_ is assigned, since the assignment may release its last
// reference. Setting the same view again works: the link is cleared and then restored. After a
// null view, the next `view` message loads afresh.
void UIViewController::setView(UIView* v) {
  if (view_ && view_->controller_ == this) view_->controller_ = nullptr;
  view_ = Ref<UIView>(v);
  if (v) v->controller_ = this;
}

// Made on first request and kept from then on. adopt() takes over the reference that release()
// gives up, so none is leaked.
UINavigationItem* UIViewController::navigationItem() {
  if (!navigationItem_) {
    navigationItem_ = Ref<UINavigationItem>::adopt(
        objc::as<UINavigationItem>(ui::allocInit(UINavigationItem::runtimeClass()).release()));
  }
  return navigationItem_.get();
}

// Only a null item title falls through to the controller's own; an empty one that is set counts as
// the title. The result is a std::string built before the pool drains, so it doesn't depend on the
// autoreleased title.
std::string UIViewController::shownTitle() {
  if (NSString* t = navigationItem()->title()) return t->str();
  objc::AutoreleasePool pool;
  return ui::text(objc::send<id>(this, "title"));
}

// A friend of the class, which is what lets the lambdas below use its private fields.
Class UIViewControllerClassInit() {
  Class c = ui::defineClass<UIViewController>("UIViewController", UIResponder::runtimeClass());
  objc::addMethod(
      c, "initWithNibName:bundle:", +[](id self, SEL, id, id) -> id { return self; });
  objc::addMethod(
      c, "view", +[](id self, SEL) -> id {
        auto* vc = vcOf(self);
        if (!vc->view_) {
          // `loadView` and `viewDidLoad` may run subclass code that drops the last outside
          // reference to the controller.
          Ref<UIViewController> keep(vc);
          objc::send(self, "loadView");
          // A subclass's `loadView` may return without setting a view. A plain view with the
          // screen's bounds then stands in, so `viewDidLoad` has one to work with.
          if (!vc->view_) {
            Ref<> v = Ref<>::adopt(objc::send<id>(objc::send<id>(UIView::runtimeClass(), "alloc"),
                                                  "initWithFrame:", uiscreen::bounds()));
            vc->setView(objc::as<UIView>(v.get()));
          }
          // Sent once view_ is set, so `viewDidLoad` can ask for `view` without starting a second
          // load. An overriding `loadView` has no such cover: it must call `setView:` before it
          // reads `view`, or loading starts over.
          objc::send(self, "viewDidLoad");
        }
        return vc->view_.get();
      });
  objc::addMethod(
      c, "setView:", +[](id self, SEL, id v) { vcOf(self)->setView(objc::as<UIView>(v)); });
  objc::addMethod(
      c, "isViewLoaded", +[](id self, SEL) -> BOOL { return vcOf(self)->view_ ? YES : NO; });
  objc::addMethod(
      c, "loadView", +[](id self, SEL) {
        Ref<> v = Ref<>::adopt(objc::send<id>(objc::send<id>(UIView::runtimeClass(), "alloc"),
                                              "initWithFrame:", uiscreen::bounds()));
        vcOf(self)->setView(objc::as<UIView>(v.get()));
      });
  objc::addMethod(
      c, "viewDidLoad", +[](id, SEL) {});
  // Empty defaults, so that appearance() can message a controller that overrides none of these.
  // The type string stands for a void result, the object, the selector and a char-sized BOOL.
  for (const char* name :
       {"viewWillAppear:", "viewDidAppear:", "viewWillDisappear:", "viewDidDisappear:"}) {
    class_addMethod(c, sel_registerName(name), reinterpret_cast<IMP>(+[](id, SEL, BOOL) {}),
                    "v@:c");
  }
  objc::addMethod(
      c, "title", +[](id self, SEL) -> id { return vcOf(self)->title_.get(); });
  objc::addMethod(
      c, "setTitle:", +[](id self, SEL, id t) {
        // The title is a copy, so later edits to a mutable string passed in don't show up in it.
        Ref<> copy = t ? deepCopy(t) : Ref<>();
        vcOf(self)->title_ = Ref<NSString>(objc::as<NSString>(copy.get()));
      });
  objc::addMethod(
      c, "navigationItem", +[](id self, SEL) -> id { return vcOf(self)->navigationItem(); });
  objc::addMethod(
      c, "navigationController",
      +[](id self, SEL) -> id { return vcOf(self)->navigationController(); });
  objc::addMethod(
      c, "parentViewController",
      +[](id self, SEL) -> id { return vcOf(self)->parentViewController(); });
  // Reads view_ directly, so walking the responder chain never loads a view. With a navigation
  // controller, the top controller answers the container view its own view sits in; a covered one,
  // whose view was taken out, answers the navigation controller as its parent.
  objc::addMethod(
      c, "nextResponder", +[](id self, SEL) -> id {
        auto* vc = vcOf(self);
        if (vc->view_ && vc->view_->superview()) return vc->view_->superview();
        return vc->parentViewController();
      });
  return c;
}

Class UIViewController::runtimeClass() {
  static Class cls = UIViewControllerClassInit();
  return cls;
}

// ---- UINavigationController ----

UINavigationController::~UINavigationController() {
  // Stacked controllers may be retained elsewhere and outlive this object, so their back pointers
  // are cleared. The comparisons spare a controller that has meanwhile been pushed onto another
  // stack.
  for (auto& vc : stack_) {
    if (vc->navigation_ == this) vc->navigation_ = nullptr;
    if (vc->parent_ == this) vc->parent_ = nullptr;
  }
  // loadedView() matters here: view() would message an object under destruction and could build a
  // new container.
  if (auto* v = objc::as<LayoutContainerView>(loadedView())) v->owner = nullptr;
}

// In the container's own coordinates, so only its size counts. A 320 by 480 container gives origin
// (0, 64) and size 320 by 416; one lower than 64 gives height 0 instead of a negative one. Calling
// this loads the container if needed.
CGRect UINavigationController::contentFrame() {
  UIView* v = view();
  CGSize s = v ? v->frame().size : uiscreen::bounds().size;
  return CGRectMake(0, kBarsHeight, s.width, std::max(0.0, s.height - kBarsHeight));
}

// Runs on each layout pass of the container, so the top view follows a change of its size. An
// empty stack leaves nothing to do.
void UINavigationController::layoutTop() {
  UIViewController* top = topViewController();
  if (!top) return;
  if (UIView* v = top->view()) v->setFrame(contentFrame());
}

// Attaches the view, sizes it and lays it out at once, so its subviews are in place before the
// caller sends `viewDidAppear:`. Both views are requested by message and may be loaded here.
void UINavigationController::show(UIViewController* vc) {
  UIView* container = view();
  UIView* v = vc->view();
  if (!container || !v) return;
  container->addSubview(v);
  v->setFrame(contentFrame());
  objc::send(v, "layoutSubviews");
}

// Ignores null and a controller already on the stack, which would otherwise have its one view and
// back pointers shared by two entries. The views are swapped immediately; `animated` is only
// passed on to the callbacks.
void UINavigationController::push(UIViewController* vc, bool animated) {
  if (!vc ||
      std::any_of(stack_.begin(), stack_.end(), [&](const auto& r) { return r.get() == vc; })) {
    return;
  }
  // The callbacks below run controller code, which may release the last outside reference to this
  // object or to the pushed controller.
  Ref<UINavigationController> keepSelf(this);
  Ref<UIViewController> keep(vc);
  UIViewController* old = topViewController();
  UIView* oldView = old ? old->loadedView() : nullptr;
  if (oldView) uikit::resignFirstResponderWithin(oldView);
  appearance(old, "viewWillDisappear:", animated);
  // Back pointers and stack are set before the view loads, so `viewDidLoad` and `viewWillAppear:`
  // already find their navigation controller and see themselves on top.
  vc->navigation_ = this;
  vc->parent_ = this;
  stack_.push_back(keep);
  vc->view();
  appearance(vc, "viewWillAppear:", animated);
  if (oldView) oldView->removeFromSuperview();
  show(vc);
  appearance(old, "viewDidDisappear:", animated);
  appearance(vc, "viewDidAppear:", animated);
}

// With zero or one controller nothing happens and null is answered, so the root stays. Otherwise
// the top controller leaves and the one below is shown again, with the same order of callbacks
// around the swap as in push().
Ref<UIViewController> UINavigationController::pop(bool animated) {
  if (stack_.size() < 2) return nullptr;
  Ref<UINavigationController> keepSelf(this);
  // This reference keeps the popped controller alive after pop_back(), for `viewDidDisappear:` and
  // for the caller.
  Ref<UIViewController> top = stack_.back();
  UIViewController* below = stack_[stack_.size() - 2].get();
  if (UIView* v = top->loadedView()) uikit::resignFirstResponderWithin(v);
  appearance(top.get(), "viewWillDisappear:", animated);
  appearance(below, "viewWillAppear:", animated);
  // Asked for again instead of reusing the earlier pointer, because the callbacks in between may
  // have replaced the view.
  if (UIView* v = top->loadedView()) v->removeFromSuperview();
  stack_.pop_back();
  // Cleared before `viewDidDisappear:`, so a controller that asks for its navigation controller
  // there gets null.
  top->navigation_ = nullptr;
  top->parent_ = nullptr;
  show(below);
  appearance(top.get(), "viewDidDisappear:", animated);
  appearance(below, "viewDidAppear:", animated);
  return top;
}

Class UINavigationController::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<UINavigationController>("UINavigationController",
                                                      UIViewController::runtimeClass());
    objc::addMethod(
        c, "initWithRootViewController:", +[](id self, SEL, id root) -> id {
          id me = objc::send<id>(self, "init");
          // The root goes through the ordinary push, so its view and the container are loaded and
          // its appearance callbacks sent during initialisation.
          if (auto* nav = navOf(me)) nav->push(vcOf(root), false);
          return me;
        });
    objc::addMethod(
        c, "loadView", +[](id self, SEL) {
          Ref<> v = Ref<>::adopt(objc::send<id>(objc::send<id>(layoutContainerClass(), "alloc"),
                                                "initWithFrame:", uiscreen::bounds()));
          auto* container = objc::as<LayoutContainerView>(v.get());
          // The link must exist for layoutSubviews to size anything; without an owner the
          // container ignores layout passes.
          container->owner = navOf(self);
          navOf(self)->setView(container);
        });
    objc::addMethod(
        c, "pushViewController:animated:", +[](id self, SEL, id vc, BOOL animated) {
          navOf(self)->push(vcOf(vc), animated);
        });
    objc::addMethod(
        c, "popViewControllerAnimated:", +[](id self, SEL, BOOL animated) -> id {
          return ui::autoreleased(navOf(self)->pop(animated));
        });
    objc::addMethod(
        c, "popToRootViewControllerAnimated:", +[](id self, SEL, BOOL animated) -> id {
          auto* nav = navOf(self);
          // Pops one controller at a time, so those in between get appearance callbacks too. The
          // array runs from the top down: a stack of A, B, C answers C, B and leaves A.
          std::vector<Ref<>> popped;
          while (nav->viewControllers().size() > 1) popped.push_back(nav->pop(animated));
          return ui::autoreleased(NSArray::make(std::move(popped)));
        });
    objc::addMethod(
        c, "topViewController",
        +[](id self, SEL) -> id { return navOf(self)->topViewController(); });
    objc::addMethod(
        c, "visibleViewController",
        +[](id self, SEL) -> id { return navOf(self)->topViewController(); });
    objc::addMethod(
        c, "viewControllers", +[](id self, SEL) -> id {
          // The array is a snapshot, so later pushes and pops don't change what the caller holds.
          std::vector<Ref<>> items(navOf(self)->viewControllers().begin(),
                                   navOf(self)->viewControllers().end());
          return ui::autoreleased(NSArray::make(std::move(items)));
        });
    return c;
  }();
  return cls;
}

// ---- UIPopoverController ----

UIPopoverController::~UIPopoverController() {
  std::erase(gVisiblePopovers, this);
}

UIViewController* UIPopoverController::contentViewController() const {
  return vcOf(content_.get());
}

// Records the placement and marks the popover visible. The window rectangle is worked out once, by
// adding the frame origins of the view and its superviews: origin (10, 5) in a view at (20, 100)
// inside one at (0, 64) becomes (30, 169). The size is unchanged, and with a null view both
// rectangles are equal.
void UIPopoverController::present(const CGRect& rect, UIView* inView, unsigned long arrows) {
  KLV_ASSERT_MAIN_THREAD();
  rect_ = rect;
  rectInWindow_ = rect;
  for (const UIView* v = inView; v; v = v->superview()) {
    rectInWindow_.origin.x += v->frame().origin.x;
    rectInWindow_.origin.y += v->frame().origin.y;
  }
  inView_ = inView;
  arrows_ = arrows;
  ++presentations_;
  visible_ = true;
  // Presenting a popover that is already listed moves it to the end instead of listing it twice.
  std::erase(gVisiblePopovers, this);
  gVisiblePopovers.push_back(this);
}

// Closing from code doesn't message the delegate; userDismiss() does that. Calling it on a hidden
// popover changes nothing.
void UIPopoverController::dismiss() {
  KLV_ASSERT_MAIN_THREAD();
  visible_ = false;
  std::erase(gVisiblePopovers, this);
}

bool UIPopoverController::userDismiss() {
  KLV_ASSERT_MAIN_THREAD();
  if (!visible_) return false;
  // The delegate may release the popover in either callback, and it is still used afterwards.
  Ref<UIPopoverController> keep(this);
  // Only an explicit NO keeps the popover open; when the question yields no answer, it closes.
  if (auto allowed =
          ui::ask<BOOL>(delegate_, "popoverControllerShouldDismissPopover:", static_cast<id>(this));
      allowed && !*allowed) {
    return false;
  }
  // Closed before the delegate hears of it, so the delegate sees it as not visible and may present
  // it again from the callback.
  dismiss();
  ui::tell(delegate_, "popoverControllerDidDismissPopover:", static_cast<id>(this));
  return true;
}

Class UIPopoverControllerClassInit() {
  Class c = ui::defineClass<UIPopoverController>("UIPopoverController", NSObjectClass());
  objc::addMethod(
      c, "initWithContentViewController:", +[](id self, SEL, id vc) -> id {
        popoverOf(self)->content_ = Ref<>(vc);
        return self;
      });
  objc::addMethod(
      c, "contentViewController",
      +[](id self, SEL) -> id { return popoverOf(self)->contentViewController(); });
  objc::addMethod(
      c, "delegate", +[](id self, SEL) -> id { return popoverOf(self)->delegate_; });
  // Since the delegate isn't retained, whoever sets it must clear it before that object dies:
  // userDismiss() messages it.
  objc::addMethod(
      c, "setDelegate:", +[](id self, SEL, id d) { popoverOf(self)->delegate_ = d; });
  objc::addMethod(
      c, "popoverContentSize",
      +[](id self, SEL) -> CGSize { return popoverOf(self)->contentSize_; });
  objc::addMethod(
      c,
      "setPopoverContentSize:", +[](id self, SEL, CGSize s) { popoverOf(self)->contentSize_ = s; });
  objc::addMethod(
      c, "setPopoverContentSize:animated:", +[](id self, SEL, CGSize s, BOOL) {
        popoverOf(self)->contentSize_ = s;
      });
  objc::addMethod(
      c, "presentPopoverFromRect:inView:permittedArrowDirections:animated:",
      +[](id self, SEL, CGRect rect, id view, unsigned long arrows, BOOL) {
        popoverOf(self)->present(rect, objc::as<UIView>(view), arrows);
      });
  objc::addMethod(
      c, "dismissPopoverAnimated:", +[](id self, SEL, BOOL) { popoverOf(self)->dismiss(); });
  objc::addMethod(
      c, "isPopoverVisible", +[](id self, SEL) -> BOOL { return popoverOf(self)->isVisible(); });
  return c;
}

Class UIPopoverController::runtimeClass() {
  static Class cls = UIPopoverControllerClassInit();
  return cls;
}

namespace uikit {
// After A and then B are presented this answers B; once B is dismissed it answers A again.
UIPopoverController* visiblePopover() {
  KLV_ASSERT_MAIN_THREAD();
  return gVisiblePopovers.empty() ? nullptr : gVisiblePopovers.back();
}
}  // namespace uikit

// These run the class definitions during static initialisation instead of at first use. Their
// order doesn't matter: a subclass asks for its superclass first, and each function-local static
// is initialised once.
[[maybe_unused]] static const Class kViewControllerRegistered = UIViewController::runtimeClass();
[[maybe_unused]] static const Class kNavigationRegistered = UINavigationController::runtimeClass();
[[maybe_unused]] static const Class kPopoverRegistered = UIPopoverController::runtimeClass();
[[maybe_unused]] static const Class kContainerRegistered = layoutContainerClass();
