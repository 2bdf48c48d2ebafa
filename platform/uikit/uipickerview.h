// A headless picker: wheels (components) and rows from its data source, titles, widths and
// row heights from its delegate, one selected row per wheel. A user turn that settles on a row
// reports it to the delegate; selecting rows from code reports nothing.
#pragma once

#include <string>
#include <vector>

#include "platform/uikit/uiview.h"

class UIPickerView : public UIView {
 public:
  static Class runtimeClass();
  explicit UIPickerView(Class cls) : UIView(cls) {}

  id dataSource() const { return dataSource_; }
  id delegate() const { return delegate_; }
  bool showsSelectionIndicator() const { return showsSelectionIndicator_; }
  long numberOfComponents();
  long numberOfRows(long component);
  // The selected row of a wheel; -1 for a wheel without rows.
  long selectedRow(long component);
  // Selects a row from code; a row past the wheel's end selects its last row.
  void selectRow(long row, long component);
  // The delegate's title of a row, or empty.
  std::string title(long row, long component);

  // A user turns wheel `component` until it settles on `row`. False (with `why`) for a wheel
  // or row the picker does not have.
  bool userTurn(long component, long row, std::string* why);

  // The size a picker takes when nothing constrains it.
  static constexpr CGSize kNaturalSize{320, 216};

 private:
  friend Class UIPickerViewClassInit();
  id dataSource_ = nullptr;  // not retained
  id delegate_ = nullptr;    // not retained
  std::vector<long> selected_;
  bool showsSelectionIndicator_ = false;
};
