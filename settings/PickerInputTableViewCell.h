// Table cells that edit a value with a picker: on a phone the picker takes the keyboard's
// place with a toolbar holding Done above it; on a tablet it opens in a popover anchored at
// the value text. SimplePickerInputTableViewCell fills the picker with hours and minutes and
// reports every settled wheel to its delegate through tableViewCell:didEndEditingWithValue:
// (the protocol SimplePickerInputTableViewCellDelegate).
#pragma once

#include "platform/uikit/uipickerview.h"
#include "platform/uikit/uitableview.h"
#include "platform/uikit/uiviewcontroller.h"

class PickerInputTableViewCell : public UITableViewCell {
 public:
  static Class runtimeClass();
  explicit PickerInputTableViewCell(Class cls) : UITableViewCell(cls) {}
  ~PickerInputTableViewCell() override;

  Ref<UIPopoverController> popoverController;  // tablet only
  Ref<UIToolbar> inputAccessoryView;           // phone only, made on first request
  Ref<UIPickerView> picker;
};

class SimplePickerInputTableViewCell : public PickerInputTableViewCell {
 public:
  static Class runtimeClass();
  explicit SimplePickerInputTableViewCell(Class cls) : PickerInputTableViewCell(cls) {}

  Ref<NSString> value;
  id delegate = nullptr;  // not retained: the delegate owns the table that holds the cell
};

// The selector of SimplePickerInputTableViewCellDelegate's one (optional) operation.
inline constexpr const char* kDidEndEditingWithValue = "tableViewCell:didEndEditingWithValue:";

namespace kelvane {
// The title of a wheel row: two digits up to 9, the plain number above.
std::string pickerRowTitle(long row);
}  // namespace kelvane
