/*
 * Builds two table cell classes at run time, the second on top of the first. The first makes a
 * picker while it is initialised and offers it in place of the keyboard or in a popover; selecting
 * the cell starts editing, and resigning or dismissing the popover ends it and drops the rotation
 * registration. The second is the picker's delegate and data source: it turns an "hh:mm" text into
 * wheel rows and settled wheels back into text for its own delegate. Its initialisers rely on the
 * superclass initialiser having made the picker.
 */
#include "settings/PickerInputTableViewCell.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/foundation/mainthread.h"
#include "platform/uikit/notificationcenter.h"
#include "platform/uikit/uidevice.h"
#include "platform/uikit/uiruntime.h"

namespace {

constexpr long kHourRows = 24;
constexpr long kMinuteRows = 60;
constexpr double kWheelRowHeight = 44;
constexpr double kWheelWidth = 150;
constexpr double kToolbarHeight = 44;

PickerInputTableViewCell* pickerCell(id obj) {
  return objc::as<PickerInputTableViewCell>(obj);
}
SimplePickerInputTableViewCell* simpleCell(id obj) {
  return objc::as<SimplePickerInputTableViewCell>(obj);
}

// A tablet is a device that answers userInterfaceIdiom with the pad idiom; asked afresh each
// time.
bool isTablet() {
  id device = objc::send<id>(UIDeviceClass(), "currentDevice");
  // A device object that lacks the selector must not be sent it, so it is asked first; such a
  // device counts as no tablet.
  return objc::respondsTo(device, objc::sel("userInterfaceIdiom")) &&
         objc::send<int>(device, "userInterfaceIdiom") == UIUserInterfaceIdiomPad;
}

id darkTextColor() {
  return objc::send<id>(UIColor::runtimeClass(), "darkTextColor");
}

NSNotificationCenter* center() {
  return objc::as<NSNotificationCenter>(
      objc::send<id>(NSNotificationCenter::runtimeClass(), "defaultCenter"));
}

// The table the cell lies in: its superview, or that view's superview, when it is a table.
id enclosingTable(id cell) {
  id superview = objc::send<id>(cell, "superview");
  if (objc::as<UITableView>(superview)) return superview;
  id outer = objc::send<id>(superview, "superview");
  if (objc::as<UITableView>(outer)) return outer;
  return nullptr;
}

// The table, not the cell, keeps the selection, so it has to be cleared there. A cell outside a
// table, or one the table has no index path for, is left as it is.
void deselectInEnclosingTable(id cell) {
  id table = enclosingTable(cell);
  if (!table) return;
  id path = objc::send<id>(table, "indexPathForCell:", cell);
  if (path) objc::send(table, "deselectRowAtIndexPath:animated:", path, BOOL{YES});
}

// Used when editing begins and again after a rotation, so the popover is placed by the label's
// frame as it is at that moment.
void presentPopover(PickerInputTableViewCell* cell) {
  id label = objc::send<id>(cell, "detailTextLabel");
  CGRect anchor = objc::send<CGRect>(label, "frame");
  objc::send(cell->popoverController.get(),
             "presentPopoverFromRect:inView:permittedArrowDirections:animated:", anchor,
             static_cast<id>(cell), static_cast<unsigned long>(UIPopoverArrowDirectionAny),
             BOOL{YES});
}

// Reads a number the way the time texts are read: leading blanks, an optional sign, digits.
int leadingInteger(const std::string& part) {
  return str(part)->intValue();
}

// A stored row beyond the wheel's end puts the wheel on its last row; below its start on
// its first.
long wheelRow(long row, long rows) {
  // With 24 rows the last row is 23, so a stored hour of 30 gives 23 and one of -2 gives 0.
  return std::clamp(row, 0L, rows - 1);
}

// ---- PickerInputTableViewCell ----

id pickerInitWithStyle(id self, SEL, long style, id identifier) {
  id me = ui::sendSuper<id>(PickerInputTableViewCell::runtimeClass(), self,
                            "initWithStyle:reuseIdentifier:", style, identifier);
  // The set-up runs before the initialiser returns, so a subclass finds the picker in place as
  // soon as its call to the superclass comes back.
  if (me) objc::send(me, "initalizeInputView");
  return me;
}

// An unarchived cell comes through here and not through initWithStyle, so the same set-up has to
// be done on this path too.
id pickerInitWithCoder(id self, SEL, id coder) {
  id me =
      ui::sendSuper<id>(PickerInputTableViewCell::runtimeClass(), self, "initWithCoder:", coder);
  if (me) objc::send(me, "initalizeInputView");
  return me;
}

void initalizeInputView(id self, SEL) {
  auto* cell = pickerCell(self);
  // The alloc result is already owned, so adopt takes it over without another retain. The setter
  // stores the cell's own reference, and the local one ends with this function.
  Ref<> picker = Ref<>::adopt(objc::send<id>(objc::send<id>(UIPickerView::runtimeClass(), "alloc"),
                                             "initWithFrame:", CGRectZero));
  objc::send(self, "setPicker:", picker.get());
  objc::send(picker.get(), "setShowsSelectionIndicator:", BOOL{YES});
  objc::send(picker.get(),
             "setAutoresizingMask:", static_cast<unsigned long>(UIViewAutoresizingFlexibleHeight));
  objc::send(objc::send<id>(self, "detailTextLabel"), "setTextColor:", darkTextColor());
  objc::send(self, "setSelectionStyle:", long{UITableViewCellSelectionStyleNone});
  // The popover holds the content controller, which holds the picker as its view, and the cell
  // holds the popover. UIKit does not retain the delegate, so the link back to the cell makes no
  // cycle, but the destructor has to clear it.
  if (isTablet()) {
    Ref<> content = ui::allocInit(UIViewController::runtimeClass());
    objc::send(content.get(), "setView:", picker.get());
    Ref<> popover =
        Ref<>::adopt(objc::send<id>(objc::send<id>(UIPopoverController::runtimeClass(), "alloc"),
                                    "initWithContentViewController:", content.get()));
    cell->popoverController =
        Ref<UIPopoverController>(objc::as<UIPopoverController>(popover.get()));
    objc::send(popover.get(), "setDelegate:", self);
  }
}

id pickerGetter(id self, SEL) {
  return pickerCell(self)->picker.get();
}
void pickerSetter(id self, SEL, id picker) {
  pickerCell(self)->picker = Ref<UIPickerView>(objc::as<UIPickerView>(picker));
}

id inputView(id self, SEL) {
  // UIKit shows a responder's input view where the keyboard would be. On a tablet the popover
  // shows the picker, so none is offered here.
  return isTablet() ? nullptr : pickerCell(self)->picker.get();
}

id accessoryViewGetter(id self, SEL) {
  if (isTablet()) return nullptr;
  auto* cell = pickerCell(self);
  // Built once and kept, because UIKit may ask for the accessory view many times while the cell is
  // being edited.
  if (!cell->inputAccessoryView) {
    Ref<> toolbar = ui::allocInit(UIToolbar::runtimeClass());
    cell->inputAccessoryView = Ref<UIToolbar>(objc::as<UIToolbar>(toolbar.get()));
    objc::send(toolbar.get(), "setBarStyle:", long{UIBarStyleBlackTranslucent});
    objc::send(toolbar.get(), "setAutoresizingMask:",
               static_cast<unsigned long>(UIViewAutoresizingFlexibleHeight));
    objc::send(toolbar.get(), "sizeToFit");
    CGRect fitted = objc::send<CGRect>(toolbar.get(), "frame");
    // sizeToFit settles the width; the height is then set to the fixed 44 whatever the fit gave.
    objc::send(toolbar.get(), "setFrame:",
               CGRectMake(fitted.origin.x, fitted.origin.y, fitted.size.width, kToolbarHeight));
    id itemClass = UIBarButtonItem::runtimeClass();
    Ref<> space = Ref<>::adopt(objc::send<id>(
        objc::send<id>(itemClass, "alloc"), "initWithBarButtonSystemItem:target:action:",
        long{UIBarButtonSystemItemFlexibleSpace}, id{nullptr}, SEL{nullptr}));
    Ref<> done = Ref<>::adopt(objc::send<id>(
        objc::send<id>(itemClass, "alloc"), "initWithBarButtonSystemItem:target:action:",
        long{UIBarButtonSystemItemDone}, self, objc::sel("done:")));
    // The flexible space comes first and takes up the free width, which pushes Done to the far end
    // of the bar.
    objc::send(toolbar.get(), "setItems:", static_cast<id>(NSArray::make({space, done}).get()));
  }
  return cell->inputAccessoryView.get();
}

void done(id self, SEL, id) {
  KLV_ASSERT_MAIN_THREAD();
  // Sent as a message so that the override below runs, which also deselects the row and ends the
  // rotation registration.
  objc::send<BOOL>(self, "resignFirstResponder");
}

BOOL becomeFirstResponder(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  auto* cell = pickerCell(self);
  Ref<PickerInputTableViewCell> keep(cell);
  // One registration per editing session, however often editing is asked to begin.
  center()->removeObserver(self, UIDeviceOrientationDidChangeNotification);
  objc::send(center(), "addObserver:selector:name:object:", self, objc::sel("deviceDidRotate:"),
             static_cast<id>(str(UIDeviceOrientationDidChangeNotification).get()), id{nullptr});
  if (isTablet()) {
    id picker = cell->picker.get();
    // The picker was created with an empty frame, so it gets its natural size here, and the
    // popover the same size, before the popover is presented.
    CGSize natural = objc::send<CGSize>(picker, "sizeThatFits:", CGSizeZero);
    CGRect frame = objc::send<CGRect>(picker, "frame");
    objc::send(picker, "setFrame:", CGRect{frame.origin, natural});
    objc::send(cell->popoverController.get(), "setPopoverContentSize:", natural);
    presentPopover(cell);
    objc::AutoreleasePool pool;
    // Another view beside this cell may still hold the keyboard or its own input view. It gives
    // that up here, because the superclass call that would move the first responder role is not
    // made on this path.
    id siblings = objc::send<id>(objc::send<id>(self, "superview"), "subviews");
    if (auto* list = objc::as<NSArray>(siblings)) {
      for (const auto& view : list->items()) {
        if (objc::send<BOOL>(view.get(), "isFirstResponder"))
          objc::send<BOOL>(view.get(), "resignFirstResponder");
      }
    }
    // NO, because on a tablet the cell does not take the first responder role: the popover carries
    // the editing instead.
    return NO;
  }
  objc::send(cell->picker.get(), "setNeedsLayout");
  return ui::sendSuper<BOOL>(PickerInputTableViewCell::runtimeClass(), self,
                             "becomeFirstResponder");
}

BOOL resignFirstResponder(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  Ref<> keep(self);
  // Undoes the registration made when editing began, so a cell that is no longer edited does not
  // react to rotations.
  center()->removeObserver(self, UIDeviceOrientationDidChangeNotification);
  deselectInEnclosingTable(self);
  return ui::sendSuper<BOOL>(PickerInputTableViewCell::runtimeClass(), self,
                             "resignFirstResponder");
}

void popoverDidDismiss(id self, SEL, id) {
  KLV_ASSERT_MAIN_THREAD();
  Ref<> keep(self);
  deselectInEnclosingTable(self);
  // Needed even though the cell did not become first responder on a tablet: the override is what
  // removes the rotation registration.
  objc::send<BOOL>(self, "resignFirstResponder");
}

void deviceDidRotate(id self, SEL, id) {
  KLV_ASSERT_MAIN_THREAD();
  auto* cell = pickerCell(self);
  if (isTablet()) {
    // The label may have moved with the new layout, so the popover is presented again from its
    // present frame. On a phone the picker only needs a new layout.
    presentPopover(cell);
  } else {
    objc::send(cell->picker.get(), "setNeedsLayout");
  }
}

void setSelectedAnimated(id self, SEL, BOOL selected, BOOL animated) {
  KLV_ASSERT_MAIN_THREAD();
  Ref<> keep(self);
  ui::sendSuper(PickerInputTableViewCell::runtimeClass(), self, "setSelected:animated:", selected,
                animated);
  id label = objc::send<id>(self, "detailTextLabel");
  if (selected) {
    // Selection is what starts editing. Deselecting only restores the text colour; editing ends
    // through Done, the popover's dismissal or another resignation.
    objc::send<BOOL>(self, "becomeFirstResponder");
    objc::send(label, "setTextColor:", objc::send<id>(self, "tintColor"));
  } else {
    objc::send(label, "setTextColor:", darkTextColor());
  }
}

// ---- SimplePickerInputTableViewCell ----

id simpleInitWithStyle(id self, SEL, long style, id identifier) {
  id me = ui::sendSuper<id>(SimplePickerInputTableViewCell::runtimeClass(), self,
                            "initWithStyle:reuseIdentifier:", style, identifier);
  if (me) {
    // The superclass initialiser has already made the picker. The cell becomes both its delegate
    // and its data source, so the wheels ask this object for their rows.
    id picker = objc::send<id>(me, "picker");
    objc::send(picker, "setDelegate:", me);
    objc::send(picker, "setDataSource:", me);
  }
  return me;
}

id simpleInitWithCoder(id self, SEL, id coder) {
  id me = ui::sendSuper<id>(SimplePickerInputTableViewCell::runtimeClass(), self,
                            "initWithCoder:", coder);
  if (me) {
    id picker = objc::send<id>(me, "picker");
    objc::send(picker, "setDelegate:", me);
    objc::send(picker, "setDataSource:", me);
  }
  return me;
}

id valueGetter(id self, SEL) {
  return simpleCell(self)->value.get();
}

void valueSetter(id self, SEL, id text) {
  auto* cell = simpleCell(self);
  Ref<> keep(self);
  cell->value = Ref<NSString>(objc::as<NSString>(text));
  // The label is set before the null check, so a null value clears the text on screen while the
  // wheels stay where they are.
  objc::send(objc::send<id>(self, "detailTextLabel"),
             "setText:", static_cast<id>(cell->value.get()));
  if (!cell->value) return;
  std::vector<std::string> parts;
  const std::string& t = cell->value->str();
  size_t start = 0;
  // Splits at each colon and keeps empty parts: "07:30" gives "07" and "30", "7:" gives "7" and an
  // empty part, and a text without a colon gives one part.
  while (true) {
    size_t colon = t.find(':', start);
    parts.push_back(
        t.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  // Only a text of exactly two parts moves the wheels. "7" or "07:30:00" is still stored and
  // shown, but the wheels keep their rows.
  if (parts.size() != 2) return;
  id picker = cell->picker.get();
  long hour = wheelRow(leadingInteger(parts[0]), kHourRows);
  long minute = wheelRow(leadingInteger(parts[1]), kMinuteRows);
  // UIPickerView does not report rows selected from code, so setting a value does not come back
  // through didSelectRow to the delegate.
  objc::send(picker, "selectRow:inComponent:animated:", hour, long{0}, BOOL{YES});
  objc::send(picker, "selectRow:inComponent:animated:", minute, long{1}, BOOL{YES});
}

id delegateGetter(id self, SEL) {
  return simpleCell(self)->delegate;
}
void delegateSetter(id self, SEL, id delegate) {
  simpleCell(self)->delegate = delegate;
}

long numberOfComponents(id, SEL, id) {
  return 2;
}

long numberOfRows(id, SEL, id, long component) {
  if (component == 0) return kHourRows;
  if (component == 1) return kMinuteRows;
  return 0;
}

id titleForRow(id, SEL, id, long row, long) {
  // Both wheels use the row index itself as the number, so the hour wheel needs no table of its
  // own: row 7 reads "07" on either.
  return ui::autoreleased(str(kelvane::pickerRowTitle(row)));
}
double rowHeight(id, SEL, id, long) {
  return kWheelRowHeight;
}
double wheelWidth(id, SEL, id, long) {
  return kWheelWidth;
}

void didSelectRow(id self, SEL, id picker, long, long) {
  KLV_ASSERT_MAIN_THREAD();
  auto* cell = simpleCell(self);
  Ref<> keep(self);
  objc::AutoreleasePool pool;
  // The message tells of one wheel only, so both are read to build the whole time.
  long hour = objc::send<long>(picker, "selectedRowInComponent:", long{0});
  long minute = objc::send<long>(picker, "selectedRowInComponent:", long{1});
  // The text is made from the titles on the wheels, so it keeps their leading zeros: rows 7 and 5
  // give "07:05", which setValue: splits back into the same two rows.
  std::string hours =
      ui::text(objc::send<id>(self, "pickerView:titleForRow:forComponent:", picker, hour, long{0}));
  std::string minutes = ui::text(
      objc::send<id>(self, "pickerView:titleForRow:forComponent:", picker, minute, long{1}));
  objc::send(self, "setValue:", static_cast<id>(str(hours + ":" + minutes).get()));
  id delegate = cell->delegate;
  // The delegate may leave the operation out, hence the check. It is told after setValue:, so it
  // receives the text the cell already shows and can put another value in its place.
  if (delegate && objc::respondsTo(delegate, objc::sel(kDidEndEditingWithValue))) {
    objc::send(delegate, kDidEndEditingWithValue, self, static_cast<id>(cell->value.get()));
  }
}

}  // namespace

namespace kelvane {
std::string pickerRowTitle(long row) {
  std::string title = row <= 9 ? "0" : "";
  title += std::to_string(row);
  return title;
}
}  // namespace kelvane

PickerInputTableViewCell::~PickerInputTableViewCell() {
  // Covers a cell that goes away while it is still being edited, when no resignation has removed
  // the registration.
  NSNotificationCenter::defaultCenter()->removeObserver(this);
  // Something else may hold the popover or the picker longer than the cell lives. Both refer to
  // the cell without retaining it, so those references are cleared first.
  if (popoverController) objc::send(popoverController.get(), "setDelegate:", id{nullptr});
  if (picker) {
    objc::send(picker.get(), "setDelegate:", id{nullptr});
    objc::send(picker.get(), "setDataSource:", id{nullptr});
  }
}

Class PickerInputTableViewCell::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<PickerInputTableViewCell>("PickerInputTableViewCell",
                                                        UITableViewCell::runtimeClass());
    objc::addMethod(c, "initWithStyle:reuseIdentifier:", pickerInitWithStyle);
    objc::addMethod(c, "initWithCoder:", pickerInitWithCoder);
    objc::addMethod(c, "initalizeInputView", initalizeInputView);
    objc::addMethod(c, "picker", pickerGetter);
    objc::addMethod(c, "setPicker:", pickerSetter);
    objc::addMethod(c, "inputView", inputView);
    objc::addMethod(c, "inputAccessoryView", accessoryViewGetter);
    objc::addMethod(c, "done:", done);
    objc::addMethod(c, "becomeFirstResponder", becomeFirstResponder);
    objc::addMethod(c, "resignFirstResponder", resignFirstResponder);
    objc::addMethod(c, "setSelected:animated:", setSelectedAnimated);
    objc::addMethod(c, "deviceDidRotate:", deviceDidRotate);
    objc::addMethod(c, "popoverControllerDidDismissPopover:", popoverDidDismiss);
    // UIView answers NO by default, and UIKit then refuses to make the view first responder, so
    // without this method the picker would not come up on a phone.
    objc::addMethod(
        c, "canBecomeFirstResponder", +[](id, SEL) -> BOOL { return YES; });
    // This and the next two methods are the key input operations of UIKit. Typed characters and
    // deletions do nothing, since the value comes from the wheels.
    objc::addMethod(
        c, "hasText", +[](id, SEL) -> BOOL { return YES; });
    objc::addMethod(
        c, "insertText:", +[](id, SEL, id) {});
    objc::addMethod(
        c, "deleteBackward", +[](id, SEL) {});
    return c;
  }();
  return cls;
}

Class SimplePickerInputTableViewCell::runtimeClass() {
  static Class cls = [] {
    // Asking for the superclass here defines it first if need be. Methods not added again below,
    // such as inputView and done:, are inherited from it.
    Class c = ui::defineClass<SimplePickerInputTableViewCell>(
        "SimplePickerInputTableViewCell", PickerInputTableViewCell::runtimeClass());
    objc::addMethod(c, "initWithStyle:reuseIdentifier:", simpleInitWithStyle);
    objc::addMethod(c, "initWithCoder:", simpleInitWithCoder);
    objc::addMethod(c, "value", valueGetter);
    objc::addMethod(c, "setValue:", valueSetter);
    objc::addMethod(c, "delegate", delegateGetter);
    objc::addMethod(c, "setDelegate:", delegateSetter);
    objc::addMethod(c, "numberOfComponentsInPickerView:", numberOfComponents);
    objc::addMethod(c, "pickerView:numberOfRowsInComponent:", numberOfRows);
    objc::addMethod(c, "pickerView:titleForRow:forComponent:", titleForRow);
    objc::addMethod(c, "pickerView:rowHeightForComponent:", rowHeight);
    objc::addMethod(c, "pickerView:widthForComponent:", wheelWidth);
    objc::addMethod(c, "pickerView:didSelectRow:inComponent:", didSelectRow);
    return c;
  }();
  return cls;
}
