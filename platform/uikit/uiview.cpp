/*
 * Implements the headless views as classes registered with an Objective-C style runtime, whose
 * methods are mostly thin wrappers over C++ members. Behaviour that subclasses may change, such as
 * layout, sizing and first responder steps, is sent as a message even from C++, so overrides take
 * part. A size change drives layout at once: `setFrame` sends `layoutSubviews`, and a window
 * answers that by resizing its root controller's view. Superviews own their subviews, while the
 * links back up are raw pointers that removal and destruction must clear. The first responder and
 * the key window are process-wide state, and the `uikit` functions that touch them must run on the
 * main thread.
 */
#include "platform/uikit/uiview.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/foundation/mainthread.h"
#include "platform/foundation/runloop.h"
#include "platform/uikit/notificationcenter.h"
#include "platform/uikit/uidevice.h"
#include "platform/uikit/uiruntime.h"
#include "platform/uikit/uiscreen.h"
#include "platform/uikit/uiviewcontroller.h"

namespace {

// The views live on the main thread only; so do these (the host-facing functions below check
// it).
UIResponder* gFirstResponder = nullptr;  // not retained: a responder clears it as it goes
// Retained, unlike the first responder: the key window stays alive until `setKeyWindow` replaces
// it or passes nullptr.
Ref<UIWindow> gKeyWindow;

UIView* view(id obj) {
  return objc::as<UIView>(obj);
}
UILabel* label(id obj) {
  return objc::as<UILabel>(obj);
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "né" is
// three bytes but counts as 2; a combining mark counts on its own.
size_t characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// ---- UIColor ----

Class UIColor::runtimeClass() {
  // The function-local static builds the class once, on first use, whichever caller comes first.
  // The other `runtimeClass` functions work the same way, and a subclass names its superclass
  // through that function, so the superclass is always registered before it.
  static Class cls = [] {
    Class c = objc_defineClass(kClassName, NSObjectClass());
    for (const char* name : {"darkTextColor", "blackColor", "whiteColor", "clearColor",
                             "lightGrayColor", "grayColor"}) {
      // These are class methods, so they go on the metaclass, which `object_getClass` gives for a
      // class. One function serves all the names because the selector's own name is the key for
      // `named`; a new colour needs only another entry in the list.
      class_addMethod(
          object_getClass(static_cast<id>(c)), sel_registerName(name),
          reinterpret_cast<IMP>(+[](id, SEL s) -> id { return UIColor::named(sel_getName(s)); }),
          "@@:");
    }
    // Equality goes by name, so a separately constructed UIColor equals the shared one of the same
    // name. Anything that is not a UIColor compares unequal.
    objc::addMethod(
        c, "isEqual:", +[](id self, SEL, id other) -> BOOL {
          auto* o = objc::as<UIColor>(other);
          return o && o->name() == colorName(self);
        });
    return c;
  }();
  return cls;
}

// Finds or creates the colour under the lock, so callers on different threads get the same object
// for a name. Creating a colour calls `runtimeClass` while the lock is held, so the class set-up
// must not call `named` itself: the mutex is not recursive and would deadlock.
UIColor* UIColor::named(const std::string& name) {
  static std::mutex mutex;
  static auto* colors = new std::map<std::string, UIColor*>;  // shared, never released
  std::lock_guard lock(mutex);
  UIColor*& slot = (*colors)[name];
  if (!slot) slot = new UIColor(name);
  return slot;
}

std::string colorName(id color) {
  auto* c = objc::as<UIColor>(color);
  return c ? c->name() : std::string();
}

// ---- UIResponder ----

UIResponder::~UIResponder() {
  // The global is a raw pointer, so it would dangle if this were skipped. No
  // `resignFirstResponder` is sent at this point.
  if (gFirstResponder == this) gFirstResponder = nullptr;
}

Class UIResponder::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<UIResponder>("UIResponder", NSObjectClass());
    objc::addMethod(
        c, "nextResponder", +[](id, SEL) -> id { return nullptr; });
    objc::addMethod(
        c, "canBecomeFirstResponder", +[](id, SEL) -> BOOL { return NO; });
    objc::addMethod(
        c, "canResignFirstResponder", +[](id, SEL) -> BOOL { return YES; });
    objc::addMethod(
        c, "isFirstResponder",
        +[](id self, SEL) -> BOOL { return gFirstResponder == self ? YES : NO; });
    // Hands over in a fixed order: the new responder must be willing first, then the previous one
    // must resign, and only then does the global change. A NO from either side makes the call
    // return NO without installing the new responder. The previous responder is held across the
    // message because its override may drop the last other reference to it.
    objc::addMethod(
        c, "becomeFirstResponder", +[](id self, SEL) -> BOOL {
          if (gFirstResponder == self) return YES;
          if (!objc::send<BOOL>(self, "canBecomeFirstResponder")) return NO;
          if (UIResponder* previous = gFirstResponder) {
            Ref<> keep(previous);
            if (!objc::send<BOOL>(previous, "resignFirstResponder")) return NO;
          }
          gFirstResponder = objc::as<UIResponder>(self);
          return gFirstResponder ? YES : NO;
        });
    objc::addMethod(
        c, "resignFirstResponder", +[](id self, SEL) -> BOOL {
          // Clears the global only for the current holder, so a resign sent to some other
          // responder leaves the current one in place and still answers YES.
          if (gFirstResponder == self) gFirstResponder = nullptr;
          return YES;
        });
    objc::addMethod(
        c, "inputView", +[](id, SEL) -> id { return nullptr; });
    objc::addMethod(
        c, "inputAccessoryView", +[](id, SEL) -> id { return nullptr; });
    return c;
  }();
  return cls;
}

// ---- UIView ----

UIView::~UIView() {
  // A subview can outlive its parent when something else retains it, so its raw back pointer is
  // cleared here.
  for (auto& sub : subviews_) sub->superview_ = nullptr;
}

// Layout depends on the size alone: moving a view from (0,0) to (10,0) sends nothing. The frame is
// stored before the message so that `layoutSubviews` reads the new bounds, and setting the same
// size again from inside it does not recurse.
void UIView::setFrame(const CGRect& frame) {
  bool resized = !(frame.size == frame_.size);
  frame_ = frame;
  if (resized) objc::send(this, "layoutSubviews");
}

// The extra reference keeps the view alive while its old parent, perhaps its only owner, lets go
// of it. A move within the same parent edits the list directly instead of calling
// `removeFromSuperview`, so a first responder inside the view is not asked to resign. With
// subviews a, b, c, adding a again gives b, c, a.
void UIView::addSubview(UIView* v) {
  if (!v || v == this) return;
  Ref<UIView> keep(v);
  if (v->superview_ && v->superview_ != this) v->removeFromSuperview();
  if (v->superview_ == this) {  // already ours: moves to the front, as UIKit does
    auto it = std::find_if(subviews_.begin(), subviews_.end(),
                           [&](const Ref<UIView>& s) { return s.get() == v; });
    if (it != subviews_.end()) subviews_.erase(it);
  }
  subviews_.push_back(keep);
  v->superview_ = this;
}

// The first responder resigns while the view is still attached, so an override can still reach the
// superview and window. The position is looked up after that message, since the code it runs may
// change the list. `keep` holds the view until the function ends, because erasing the entry may
// drop the last other reference.
void UIView::removeFromSuperview() {
  UIView* parent = superview_;
  if (!parent) return;
  Ref<UIView> keep(this);
  uikit::resignFirstResponderWithin(this);
  auto it = std::find_if(parent->subviews_.begin(), parent->subviews_.end(),
                         [&](const Ref<UIView>& s) { return s.get() == this; });
  superview_ = nullptr;
  if (it != parent->subviews_.end()) parent->subviews_.erase(it);
}

// A view counts as its own descendant. A null ancestor gives false, as the walk stops at null
// before comparing it.
bool UIView::isDescendantOf(const UIView* ancestor) const {
  for (const UIView* v = this; v; v = v->superview_) {
    if (v == ancestor) return true;
  }
  return false;
}

// The walk starts at the view itself, so a window returns itself.
UIView* UIView::window() const {
  for (const UIView* v = this; v; v = v->superview_) {
    if (objc::as<UIWindow>(const_cast<UIView*>(v))) return const_cast<UIView*>(v);
  }
  return nullptr;
}

UIColor* UIView::tintColor() const {
  for (const UIView* v = this; v; v = v->superview_) {
    if (v->tint_) return v->tint_.get();
  }
  return UIColor::systemTint();
}

Class UIView::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<UIView>("UIView", UIResponder::runtimeClass());
    // Writes the field directly rather than through `setFrame`, so no `layoutSubviews` reaches a
    // subclass that is still being initialised.
    objc::addMethod(
        c, "initWithFrame:", +[](id self, SEL, CGRect f) -> id {
          if (auto* v = view(self)) v->frame_ = f;
          return self;
        });
    // Goes through a message so that a subclass overriding only `initWithFrame:` is also set up by
    // plain `init`.
    objc::addMethod(
        c, "init",
        +[](id self, SEL) -> id { return objc::send<id>(self, "initWithFrame:", CGRectZero); });
    objc::addMethod(
        c, "frame", +[](id self, SEL) -> CGRect { return view(self)->frame(); });
    objc::addMethod(
        c, "setFrame:", +[](id self, SEL, CGRect f) { view(self)->setFrame(f); });
    objc::addMethod(
        c, "bounds", +[](id self, SEL) -> CGRect { return view(self)->bounds(); });
    objc::addMethod(
        c, "tag", +[](id self, SEL) -> long { return view(self)->tag(); });
    objc::addMethod(
        c, "setTag:", +[](id self, SEL, long t) { view(self)->setTag(t); });
    objc::addMethod(
        c, "superview", +[](id self, SEL) -> id { return view(self)->superview(); });
    // Returns a snapshot that retains its items, so a caller can add or remove subviews while
    // going through it.
    objc::addMethod(
        c, "subviews", +[](id self, SEL) -> id {
          std::vector<Ref<>> items(view(self)->subviews().begin(), view(self)->subviews().end());
          return ui::autoreleased(NSArray::make(std::move(items)));
        });
    objc::addMethod(
        c, "addSubview:", +[](id self, SEL, id sub) { view(self)->addSubview(view(sub)); });
    objc::addMethod(
        c, "removeFromSuperview", +[](id self, SEL) { view(self)->removeFromSuperview(); });
    objc::addMethod(
        c, "window", +[](id self, SEL) -> id { return view(self)->window(); });
    objc::addMethod(
        c, "isDescendantOfView:", +[](id self, SEL, id other) -> BOOL {
          return view(self)->isDescendantOf(view(other)) ? YES : NO;
        });
    // The chain runs from a controller's view to that controller, and from other views straight to
    // the superview.
    objc::addMethod(
        c, "nextResponder", +[](id self, SEL) -> id {
          UIView* v = view(self);
          if (v->viewController()) return static_cast<id>(v->viewController());
          return v->superview();
        });
    // Only records the request; the layout itself waits for `layoutIfNeeded`.
    objc::addMethod(
        c, "setNeedsLayout", +[](id self, SEL) {
          UIView* v = view(self);
          ++v->layoutRequests_;
          v->needsLayout_ = true;
        });
    objc::addMethod(
        c, "layoutIfNeeded", +[](id self, SEL) {
          UIView* v = view(self);
          if (v->needsLayout_) {
            // Cleared before the message, so a `setNeedsLayout` made during layout survives for
            // the next pass.
            v->needsLayout_ = false;
            objc::send(self, "layoutSubviews");
          }
          // Copied after the view's own layout, so subviews added by it are included, and retained
          // because laying out one subview may change the list.
          std::vector<Ref<UIView>> subs = v->subviews();
          for (auto& s : subs) objc::send(s.get(), "layoutIfNeeded");
        });
    objc::addMethod(
        c, "layoutSubviews", +[](id, SEL) {});
    objc::addMethod(
        c,
        "sizeThatFits:", +[](id self, SEL, CGSize) -> CGSize { return view(self)->frame().size; });
    // Asks through a message, so a label shrinks or grows to its text while a plain view, whose
    // `sizeThatFits:` returns its current size, stays as it is. The origin is kept.
    objc::addMethod(
        c, "sizeToFit", +[](id self, SEL) {
          UIView* v = view(self);
          CGSize s = objc::send<CGSize>(self, "sizeThatFits:", v->frame().size);
          v->setFrame(CGRect{v->frame().origin, s});
        });
    objc::addMethod(
        c, "autoresizingMask",
        +[](id self, SEL) -> unsigned long { return view(self)->autoresizingMask(); });
    objc::addMethod(
        c, "setAutoresizingMask:", +[](id self, SEL, unsigned long m) {
          view(self)->setAutoresizingMask(m);
        });
    objc::addMethod(
        c, "tintColor", +[](id self, SEL) -> id { return view(self)->tintColor(); });
    objc::addMethod(
        c, "setTintColor:", +[](id self, SEL, id color) {
          view(self)->setTintColor(objc::as<UIColor>(color));
        });
    objc::addMethod(
        c, "isHidden", +[](id self, SEL) -> BOOL { return view(self)->hidden_; });
    objc::addMethod(
        c, "setHidden:", +[](id self, SEL, BOOL h) { view(self)->hidden_ = h; });
    return c;
  }();
  return cls;
}

// ---- UILabel ----

CGSize UILabel::textSize() const {
  // "Hello" gives 45 by 21; a label without text is 0 wide but still 21 high.
  return CGSize{9.0 * static_cast<double>(characters(text_ ? text_->str() : "")), 21};
}

// `release` gives up the owned pointer and `adopt` takes it over without another retain, so the
// reference count stays balanced.
Ref<UILabel> UILabel::make() {
  return Ref<UILabel>::adopt(static_cast<UILabel*>(ui::allocInit(runtimeClass()).release()));
}

Class UILabel::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<UILabel>("UILabel", UIView::runtimeClass());
    objc::addMethod(
        c, "text", +[](id self, SEL) -> id { return label(self)->text(); });
    // Stores a copy so that later changes to a mutable string do not reach the label. Nil clears
    // the text.
    objc::addMethod(
        c, "setText:", +[](id self, SEL, id t) {
          Ref<> copy = t ? deepCopy(t) : Ref<>();
          label(self)->setText(objc::as<NSString>(copy.get()));
        });
    objc::addMethod(
        c, "textColor", +[](id self, SEL) -> id { return label(self)->textColor(); });
    objc::addMethod(
        c, "setTextColor:", +[](id self, SEL, id color) {
          label(self)->setTextColor(objc::as<UIColor>(color));
        });
    objc::addMethod(
        c, "textAlignment", +[](id self, SEL) -> long { return label(self)->textAlignment(); });
    objc::addMethod(
        c, "setTextAlignment:", +[](id self, SEL, long a) { label(self)->setTextAlignment(a); });
    objc::addMethod(
        c,
        "sizeThatFits:", +[](id self, SEL, CGSize) -> CGSize { return label(self)->textSize(); });
    return c;
  }();
  return cls;
}

// ---- UISwitch ----

void UISwitch::userToggle() {
  KLV_ASSERT_MAIN_THREAD();
  Ref<UISwitch> keep(this);
  on_ = !on_;
  if (target_ && action_) performSelector(target_, action_, this);
}

Class UISwitchClassInit() {
  Class c = ui::defineClass<UISwitch>("UISwitch", UIView::runtimeClass());
  // A switch has a fixed size: the origin is used and the requested size is ignored.
  objc::addMethod(
      c, "initWithFrame:", +[](id self, SEL, CGRect f) -> id {
        if (auto* v = view(self)) v->setFrame(CGRect{f.origin, CGSize{51, 31}});
        return self;
      });
  objc::addMethod(
      c, "isOn", +[](id self, SEL) -> BOOL { return objc::as<UISwitch>(self)->isOn(); });
  objc::addMethod(
      c, "setOn:", +[](id self, SEL, BOOL on) { objc::as<UISwitch>(self)->setOn(on); });
  objc::addMethod(
      c,
      "setOn:animated:", +[](id self, SEL, BOOL on, BOOL) { objc::as<UISwitch>(self)->setOn(on); });
  // Holds a single target and action, so a later call replaces the earlier pair. The target is not
  // retained and must outlive the switch or be replaced.
  objc::addMethod(
      c, "addTarget:action:forControlEvents:",
      +[](id self, SEL, id target, SEL action, unsigned long) {
        auto* s = objc::as<UISwitch>(self);
        s->target_ = target;
        s->action_ = action;
      });
  return c;
}

Class UISwitch::runtimeClass() {
  static Class cls = UISwitchClassInit();
  return cls;
}

// ---- UIWindow ----

UIViewController* UIWindow::rootViewController() const {
  return objc::as<UIViewController>(root_.get());
}

// The old view is taken out before `root_` changes, since that assignment may release the old
// controller. The new view is added before it is sized, so a layout caused by the new size already
// finds it in the window. Null just leaves the window without a root.
void UIWindow::setRootViewController(UIViewController* vc) {
  if (UIViewController* old = rootViewController()) {
    if (auto* v = objc::as<UIView>(objc::send<id>(old, "view"))) v->removeFromSuperview();
  }
  root_ = Ref<>(vc);
  if (!vc) return;
  if (auto* v = objc::as<UIView>(objc::send<id>(vc, "view"))) {
    addSubview(v);
    v->setFrame(bounds());
  }
}

Class UIWindow::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<UIWindow>("UIWindow", UIView::runtimeClass());
    objc::addMethod(
        c, "rootViewController",
        +[](id self, SEL) -> id { return objc::as<UIWindow>(self)->rootViewController(); });
    objc::addMethod(
        c, "setRootViewController:", +[](id self, SEL, id vc) {
          objc::as<UIWindow>(self)->setRootViewController(objc::as<UIViewController>(vc));
        });
    objc::addMethod(
        c, "makeKeyAndVisible",
        +[](id self, SEL) { uikit::setKeyWindow(objc::as<UIWindow>(self)); });
    // Passes a new window size on to the root view, whose own `setFrame` then triggers its layout.
    objc::addMethod(
        c, "layoutSubviews", +[](id self, SEL) {
          auto* w = objc::as<UIWindow>(self);
          if (UIViewController* root = w->rootViewController()) {
            if (auto* v = objc::as<UIView>(objc::send<id>(root, "view"))) v->setFrame(w->bounds());
          }
        });
    return c;
  }();
  return cls;
}

// ---- Process-wide state ----

namespace uikit {

UIResponder* firstResponder() {
  KLV_ASSERT_MAIN_THREAD();
  return gFirstResponder;
}

// Does nothing when the first responder is not a view or lies elsewhere. The responder is held
// because its override may release it, and the answer is not used, so a caller removing the view
// carries on even after a NO.
void resignFirstResponderWithin(UIView* v) {
  KLV_ASSERT_MAIN_THREAD();
  auto* current = objc::as<UIView>(gFirstResponder);
  if (!v || !current || !current->isDescendantOf(v)) return;
  Ref<UIView> keep(current);
  objc::send<BOOL>(current, "resignFirstResponder");
}

UIWindow* keyWindow() {
  KLV_ASSERT_MAIN_THREAD();
  return gKeyWindow.get();
}

void setKeyWindow(UIWindow* window) {
  KLV_ASSERT_MAIN_THREAD();
  gKeyWindow = Ref<UIWindow>(window);
}

// `alloc` and `initWithFrame:` return an owned object, so it is adopted rather than retained
// again. The root is in place before the window becomes key. Afterwards both the caller's
// reference and the global one own the window.
Ref<UIWindow> makeKeyWindow(UIViewController* root) {
  KLV_ASSERT_MAIN_THREAD();
  Ref<> w = Ref<>::adopt(objc::send<id>(objc::send<id>(UIWindow::runtimeClass(), "alloc"),
                                        "initWithFrame:", uiscreen::bounds()));
  Ref<UIWindow> window(objc::as<UIWindow>(w.get()));
  window->setRootViewController(root);
  setKeyWindow(window.get());
  return window;
}

// The order matters: the orientation is set first because the screen bounds follow it, and the
// notification goes last so that observers see the new frames. When the bounds keep their size,
// `setFrame` sends no layout. Without a key window the notification is still posted.
void rotateDevice(int orientation) {
  KLV_ASSERT_MAIN_THREAD();
  uidevice::setOrientation(static_cast<UIDeviceOrientation>(orientation));
  if (UIWindow* w = keyWindow()) {
    Ref<UIWindow> keep(w);
    w->setFrame(uiscreen::bounds());
  }
  id device = objc::send<id>(UIDeviceClass(), "currentDevice");
  NSNotificationCenter::defaultCenter()->post(UIDeviceOrientationDidChangeNotification, device);
}

}  // namespace uikit

// Registers the classes during static initialisation, so the runtime knows them before any C++
// code here asks for them. The order of these lines is free, because each `runtimeClass` builds
// its superclass on demand.
[[maybe_unused]] static const Class kColorRegistered = UIColor::runtimeClass();
[[maybe_unused]] static const Class kViewRegistered = UIView::runtimeClass();
[[maybe_unused]] static const Class kLabelRegistered = UILabel::runtimeClass();
[[maybe_unused]] static const Class kSwitchRegistered = UISwitch::runtimeClass();
[[maybe_unused]] static const Class kWindowRegistered = UIWindow::runtimeClass();
