/*
 * Keeps one chosen row per wheel and asks the data source for wheel and row counts on each call,
 * so no count is stored. The checks build on each other: the component count bounds the row count,
 * and the row count bounds what is read from or written to selected_. Selecting from code and a
 * user turn both store through selectRow(), but only userTurn() tells the delegate.
 */
#include "platform/uikit/uipickerview.h"

#include <algorithm>

#include "platform/foundation/mainthread.h"
#include "platform/uikit/uiruntime.h"

namespace {
UIPickerView* pickerOf(id obj) {
  return objc::as<UIPickerView>(obj);
}
}  // namespace

// A nil or silent data source counts as no wheels. The upper limit also bounds how far selectRow()
// can grow selected_; an answer of 250 becomes 100.
long UIPickerView::numberOfComponents() {
  long n = ui::ask<long>(dataSource_, "numberOfComponentsInPickerView:", static_cast<id>(this))
               .value_or(0);
  return std::clamp(n, 0L, 100L);
}

long UIPickerView::numberOfRows(long component) {
  if (component < 0 || component >= numberOfComponents()) return 0;
  long n = ui::ask<long>(dataSource_, "pickerView:numberOfRowsInComponent:", static_cast<id>(this),
                         component)
               .value_or(0);
  return std::max(n, 0L);
}

// The stored row is fitted to the current count on reading, not when the data changes: with row 7
// stored and the wheel down to 5 rows, this answers 4. A wheel without a stored row reads as row
// 0.
long UIPickerView::selectedRow(long component) {
  long rows = numberOfRows(component);
  if (rows <= 0) return -1;
  long row = static_cast<size_t>(component) < selected_.size() ? selected_[component] : 0;
  return std::clamp(row, 0L, rows - 1);
}

void UIPickerView::selectRow(long row, long component) {
  long rows = numberOfRows(component);
  if (rows <= 0) return;
  // The component is in range here, because numberOfRows() gives 0 for any other. Wheels added by
  // the growth start at row 0.
  if (selected_.size() <= static_cast<size_t>(component)) selected_.resize(component + 1, 0);
  selected_[component] = std::clamp(row, 0L, rows - 1);
}

std::string UIPickerView::title(long row, long component) {
  // The title is copied into the returned string before this pool drains.
  objc::AutoreleasePool pool;
  return ui::text(ui::ask<id>(delegate_, "pickerView:titleForRow:forComponent:",
                              static_cast<id>(this), row, component)
                      .value_or(nullptr));
}

bool UIPickerView::userTurn(long component, long row, std::string* why) {
  KLV_ASSERT_MAIN_THREAD();
  long components = numberOfComponents();
  if (component < 0 || component >= components) {
    if (why) *why = "the picker has no wheel " + std::to_string(component);
    return false;
  }
  long rows = numberOfRows(component);
  if (row < 0 || row >= rows) {
    if (why) {
      *why = "wheel " + std::to_string(component) + " has rows 0 to " + std::to_string(rows - 1);
    }
    return false;
  }
  // The delegate may drop the last other reference to the picker during the callback below.
  Ref<UIPickerView> keep(this);
  selectRow(row, component);
  ui::tell(delegate_, "pickerView:didSelectRow:inComponent:", static_cast<id>(this), row,
           component);
  return true;
}

Class UIPickerViewClassInit() {
  Class c = ui::defineClass<UIPickerView>("UIPickerView", UIView::runtimeClass());
  objc::addMethod(
      c, "dataSource", +[](id self, SEL) -> id { return pickerOf(self)->dataSource_; });
  objc::addMethod(
      c, "setDataSource:", +[](id self, SEL, id ds) { pickerOf(self)->dataSource_ = ds; });
  objc::addMethod(
      c, "delegate", +[](id self, SEL) -> id { return pickerOf(self)->delegate_; });
  objc::addMethod(
      c, "setDelegate:", +[](id self, SEL, id d) { pickerOf(self)->delegate_ = d; });
  objc::addMethod(
      c, "showsSelectionIndicator",
      +[](id self, SEL) -> BOOL { return pickerOf(self)->showsSelectionIndicator_; });
  objc::addMethod(
      c, "setShowsSelectionIndicator:", +[](id self, SEL, BOOL b) {
        pickerOf(self)->showsSelectionIndicator_ = b;
      });
  objc::addMethod(
      c, "numberOfComponents",
      +[](id self, SEL) -> long { return pickerOf(self)->numberOfComponents(); });
  objc::addMethod(
      c, "numberOfRowsInComponent:", +[](id self, SEL, long comp) -> long {
        return pickerOf(self)->numberOfRows(comp);
      });
  objc::addMethod(
      c, "selectedRowInComponent:", +[](id self, SEL, long comp) -> long {
        return pickerOf(self)->selectedRow(comp);
      });
  objc::addMethod(
      c, "selectRow:inComponent:animated:", +[](id self, SEL, long row, long comp, BOOL) {
        pickerOf(self)->selectRow(row, comp);
      });
  // Counts are not cached, so a reload has nothing to refresh; the stored rows stay, and
  // selectedRow() fits them to the new counts.
  objc::addMethod(
      c, "reloadAllComponents", +[](id, SEL) {});
  objc::addMethod(
      c, "reloadComponent:", +[](id, SEL, long) {});
  objc::addMethod(
      c, "sizeThatFits:", +[](id, SEL, CGSize) -> CGSize { return UIPickerView::kNaturalSize; });
  return c;
}

Class UIPickerView::runtimeClass() {
  static Class cls = UIPickerViewClassInit();
  return cls;
}

[[maybe_unused]] static const Class kPickerRegistered = UIPickerView::runtimeClass();
