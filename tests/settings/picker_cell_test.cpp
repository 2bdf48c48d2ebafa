// The time picker cell: wheels and titles, setting a time text, the reports of settled
// turns, editing on a phone (picker with Done) and on a tablet (popover, dismissal,
// rotation), and the orientation registration's lifetime.
#include "platform/uikit/notificationcenter.h"
#include "settings/PickerInputTableViewCell.h"
#include "settings/Vorrin.h"
#include "tests/settings/ui_fixture.h"

namespace {

// A delegate that records every reported value.
struct Reports : objc_object {
  // Entries at the same position in values and cells belong to one report. The cells are plain
  // pointers that keep nothing alive, so compare them only while the reporting cell exists.
  explicit Reports(Class cls) : objc_object(cls) {}
  std::vector<std::string> values;
  std::vector<id> cells;
};

Class reportsClass() {
  // The static initializer runs once, so the class is registered under its name a single time and
  // later calls return that same class.
  static Class cls = [] {
    Class c = ui::defineClass<Reports>("TestTimeReports", NSObjectClass());
    // The plus sign turns the lambda, which captures nothing, into a plain function pointer for
    // the method table. A value that is not a string is recorded as a marker text, so it shows up
    // as a mismatch.
    objc::addMethod(
        c, kDidEndEditingWithValue, +[](id self, SEL, id cell, id value) {
          auto* r = objc::as<Reports>(self);
          r->values.push_back(stringValue(value).value_or("(not a string)"));
          r->cells.push_back(cell);
        });
    return c;
  }();
  return cls;
}

class PickerCellTest : public UiTest {
 protected:
  // The first Ref adopts the reference that alloc and init hand over. The typed Ref returned holds
  // one of its own, so the cell survives when the first is released at the end of the function.
  static Ref<SimplePickerInputTableViewCell> makeCell() {
    Ref<> c = Ref<>::adopt(objc::send<id>(
        objc::send<id>(SimplePickerInputTableViewCell::runtimeClass(), "alloc"),
        "initWithStyle:reuseIdentifier:", long{UITableViewCellStyleValue1}, id{nullptr}));
    return Ref<SimplePickerInputTableViewCell>(objc::as<SimplePickerInputTableViewCell>(c.get()));
  }
  static void setValue(id cell, const std::string& text) {
    objc::send(cell, "setValue:", static_cast<id>(str(text).get()));
  }
  // The hour wheel's row first, then the minute wheel's. Row numbers equal the hour and minute
  // they stand for.
  static std::pair<long, long> wheels(SimplePickerInputTableViewCell* c) {
    return {c->picker->selectedRow(0), c->picker->selectedRow(1)};
  }
  static Ref<Reports> makeReports() {
    Ref<> r = ui::allocInit(reportsClass());
    return Ref<Reports>(objc::as<Reports>(r.get()));
  }
  static size_t registrations(id cell) {
    return NSNotificationCenter::defaultCenter()->registrations(cell);
  }

  // The schedule list with one schedule, for cells inside a real table.
  UITableView* listWithOneSchedule() {
    seedPrograms({record("07:30", "22:00", std::nullopt)});
    Ref<> page = ui::allocInit(Vorrin::runtimeClass());
    nav()->push(objc::as<UIViewController>(page.get()), false);
    return tableOf(top());
  }
};

TEST_F(PickerCellTest, WheelsRowsTitlesAndSizes) {
  Ref<SimplePickerInputTableViewCell> cell = makeCell();
  UIPickerView* picker = cell->picker.get();
  ASSERT_NE(picker, nullptr);
  EXPECT_EQ(picker->dataSource(), static_cast<id>(cell.get()));
  EXPECT_EQ(picker->delegate(), static_cast<id>(cell.get()));
  EXPECT_EQ(picker->numberOfComponents(), 2);
  // Wheel 0 has the hours and wheel 1 the minutes. Any other number, negative ones included, must
  // give 0 rows.
  const struct { long wheel, rows; } counts[] = {{0, 24}, {1, 60}, {2, 0}, {-1, 0}, {7, 0}};
  for (const auto& c : counts) {
    EXPECT_EQ(objc::send<long>(cell.get(), "pickerView:numberOfRowsInComponent:",
                               static_cast<id>(picker), c.wheel),
              c.rows)
        << c.wheel;
  }
  const struct {
    long row;
    const char* title;
  } titles[] = {{0, "00"}, {5, "05"}, {9, "09"}, {10, "10"}, {23, "23"}, {59, "59"}};
  // Titles depend on the row alone: 59 is asked of the hour wheel too, although that wheel ends at
  // 23.
  for (const auto& t : titles) {
    EXPECT_EQ(picker->title(t.row, 0), t.title);
    EXPECT_EQ(picker->title(t.row, 1), t.title);
  }
  for (long w : {0L, 1L}) {
    EXPECT_EQ(objc::send<double>(cell.get(),
                                 "pickerView:rowHeightForComponent:", static_cast<id>(picker), w),
              44);
    EXPECT_EQ(
        objc::send<double>(cell.get(), "pickerView:widthForComponent:", static_cast<id>(picker), w),
        150);
  }
  EXPECT_TRUE(picker->showsSelectionIndicator());
  EXPECT_EQ(picker->autoresizingMask(), 16u);
  EXPECT_EQ(cell->selectionStyle(), UITableViewCellSelectionStyleNone);
  EXPECT_EQ(colorName(cell->detailTextLabel()->textColor()), "darkTextColor");
  EXPECT_EQ(cell->popoverController.get(), nullptr);  // a phone
  EXPECT_TRUE(objc::send<BOOL>(cell.get(), "canBecomeFirstResponder"));
  // The cell answers the key input calls, but typing does not edit the time: after an insert and a
  // delete the value is still null, as in a cell that was never given one.
  EXPECT_TRUE(objc::send<BOOL>(cell.get(), "hasText"));
  objc::send(cell.get(), "insertText:", static_cast<id>(str("7").get()));
  objc::send(cell.get(), "deleteBackward");
  EXPECT_EQ(cell->value.get(), nullptr);
}

TEST_F(PickerCellTest, SettingATimeShowsItAndPresetsTheWheelsWithoutReporting) {
  struct Case {
    const char* text;
    std::optional<std::pair<long, long>> rows;  // nullopt: the wheels stay where they were
  };
  // A text moves the wheels only if a colon splits it into exactly two parts, so "12" and "1:2:3"
  // leave them alone. Each part is read as a leading number: " 9:+3" gives 9 and 3, and a part
  // without digits counts as 0, as in "12:" and "x:y". Results outside a wheel stop at its nearest
  // end, so "25:99" gives 23 and 59, and "-3:-1" gives 0 and 0.
  const Case cases[] = {
      {"00:00", std::pair{0L, 0L}},
      {"7:5", std::pair{7L, 5L}},
      {"07:05", std::pair{7L, 5L}},
      {" 9:+3", std::pair{9L, 3L}},
      {"12:", std::pair{12L, 0L}},
      {"x:y", std::pair{0L, 0L}},
      {"12", std::nullopt},
      {"1:2:3", std::nullopt},
      {"", std::nullopt},
      // Beyond the wheels: the text is shown as stored, the wheel goes to its last row.
      {"25:99", std::pair{23L, 59L}},
      {"24:00", std::pair{23L, 0L}},
      {"08:60", std::pair{8L, 59L}},
      {"-3:-1", std::pair{0L, 0L}},
  };
  Ref<SimplePickerInputTableViewCell> cell = makeCell();
  Ref<Reports> reports = makeReports();
  objc::send(cell.get(), "setDelegate:", static_cast<id>(reports.get()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Puts the wheels on 3 and 4 first, a position no case asks for. A text that should not move
    // them must leave exactly that, while "x:y" must be seen to move them to 0 and 0.
    setValue(cell.get(), "3:4");
    setValue(cell.get(), c.text);
    // The text is kept as given, without padding or correction: "7:5" stays "7:5" although the
    // wheels could supply "07:05".
    EXPECT_EQ(value(cell.get()), c.text);
    EXPECT_EQ(cell->value->str(), c.text);
    EXPECT_EQ(wheels(cell.get()), c.rows.value_or(std::pair{3L, 4L}));
  }
  // The delegate was set before the loop, so this covers all 26 calls of setValue.
  EXPECT_TRUE(reports->values.empty());
}

TEST_F(PickerCellTest, ASettledTurnReportsTheTwoDigitTimeOnce) {
  Ref<SimplePickerInputTableViewCell> cell = makeCell();
  Ref<Reports> reports = makeReports();
  objc::send(cell.get(), "setDelegate:", static_cast<id>(reports.get()));
  std::string why;

  setValue(cell.get(), "7:5");
  // The minute wheel already stands on row 5, yet settling there still reports, and the cell's
  // "7:5" becomes the two-digit "07:05".
  ASSERT_TRUE(cell->picker->userTurn(1, 5, &why)) << why;
  EXPECT_EQ(reports->values, std::vector<std::string>{"07:05"});
  EXPECT_EQ(value(cell.get()), "07:05");

  setValue(cell.get(), "23:00");
  // Only the minutes are turned; the hour comes from where the other wheel stands, which gives
  // "23:09".
  ASSERT_TRUE(cell->picker->userTurn(1, 9, &why)) << why;
  EXPECT_EQ(reports->values, (std::vector<std::string>{"07:05", "23:09"}));
  EXPECT_EQ(reports->cells.back(), static_cast<id>(cell.get()));

  // Without a delegate, or with one that lacks the operation, the value stays in the cell.
  Ref<> mute = ui::allocInit(NSObjectClass());
  // The minute wheel is still on 9 from the turn before, so hour 4 gives "04:09" both times. The
  // second delegate is an object without the reporting method, which must be skipped rather than
  // messaged.
  for (id delegate : {id{nullptr}, mute.get()}) {
    objc::send(cell.get(), "setDelegate:", delegate);
    ASSERT_TRUE(cell->picker->userTurn(0, 4, &why)) << why;
    EXPECT_EQ(value(cell.get()), "04:09");
  }
  EXPECT_EQ(reports->values.size(), 2u);
  // There is no wheel 2 and the hours end at row 23, so both turns are refused.
  EXPECT_FALSE(cell->picker->userTurn(2, 0, &why));
  EXPECT_FALSE(cell->picker->userTurn(0, 24, &why));
}

TEST_F(PickerCellTest, OnAPhoneThePickerOpensWithDoneAndDoneClosesIt) {
  UITableView* t = listWithOneSchedule();
  auto* cell = objc::as<SimplePickerInputTableViewCell>(t->cellAt(0, 0));
  ASSERT_NE(cell, nullptr);

  // Selected: editing, value in the tint colour.
  objc::send(t, "selectRowAtIndexPath:animated:scrollPosition:",
             static_cast<id>(NSIndexPath::forRow(0, 0)), BOOL{NO}, long{0});
  EXPECT_EQ(uikit::firstResponder(), cell);
  EXPECT_EQ(colorName(cell->detailTextLabel()->textColor()), colorName(cell->tintColor()));
  // If the tint were the resting colour, the check above could not tell an editing cell from an
  // idle one.
  EXPECT_NE(colorName(cell->tintColor()), "darkTextColor");
  EXPECT_EQ(registrations(cell), 1u);
  EXPECT_GE(cell->picker->layoutRequests(), 1);
  EXPECT_EQ(objc::send<id>(cell, "inputView"), static_cast<id>(cell->picker.get()));

  auto* bar = objc::as<UIToolbar>(objc::send<id>(cell, "inputAccessoryView"));
  ASSERT_NE(bar, nullptr);
  // Asking again returns the same bar, so the items taken from it below are those of the bar the
  // cell goes on using.
  EXPECT_EQ(objc::send<id>(cell, "inputAccessoryView"), static_cast<id>(bar));
  EXPECT_EQ(bar->barStyle(), UIBarStyleBlackTranslucent);
  EXPECT_EQ(bar->autoresizingMask(), 16u);
  EXPECT_EQ(bar->frame().size, CGSizeMake(375, 44));
  auto items = bar->items();
  ASSERT_EQ(items.size(), 2u);
  // The flexible space takes up the free width and pushes Done to the right end of the bar.
  EXPECT_EQ(items[0]->systemItem(), UIBarButtonSystemItemFlexibleSpace);
  EXPECT_EQ(items[1]->systemItem(), UIBarButtonSystemItemDone);
  EXPECT_EQ(items[1]->target(), static_cast<id>(cell));

  // A rotation lays the picker out again.
  int before = cell->picker->layoutRequests();
  uikit::rotateDevice(UIDeviceOrientationLandscapeLeft);
  EXPECT_EQ(cell->picker->layoutRequests(), before + 1);

  // Done ends the editing completely: the responder is given up, the row deselected, the resting
  // colour restored and the orientation registration removed.
  ASSERT_TRUE(items[1]->press());
  EXPECT_EQ(uikit::firstResponder(), nullptr);
  EXPECT_FALSE(t->isSelected(0, 0));
  EXPECT_EQ(colorName(cell->detailTextLabel()->textColor()), "darkTextColor");
  EXPECT_EQ(registrations(cell), 0u);
  EXPECT_EQ(value(cell), "07:30");  // ending the editing reports nothing and changes nothing
}

TEST_F(PickerCellTest, OnATabletThePickerOpensInAPopoverAtTheValue) {
  // Set before the list makes its cells, because the popover is expected to be there before any
  // editing starts.
  useDevice("pad");
  UITableView* t = listWithOneSchedule();
  auto* cell = objc::as<SimplePickerInputTableViewCell>(t->cellAt(0, 1));
  ASSERT_NE(cell, nullptr);
  UIPopoverController* popover = cell->popoverController.get();
  ASSERT_NE(popover, nullptr);
  EXPECT_EQ(popover->delegate(), static_cast<id>(cell));
  EXPECT_EQ(popover->contentViewController()->loadedView(), cell->picker.get());
  // Both are null because the picker sits in the popover here, not in the place of the keyboard.
  EXPECT_EQ(objc::send<id>(cell, "inputView"), nullptr);
  EXPECT_EQ(objc::send<id>(cell, "inputAccessoryView"), nullptr);

  // The cell declines to become first responder, yet the call opens the popover and registers for
  // rotations. On a tablet NO therefore does not mean that editing failed to start, and the
  // popover's visibility is what tells.
  EXPECT_FALSE(objc::send<BOOL>(cell, "becomeFirstResponder"));
  EXPECT_TRUE(popover->isVisible());
  EXPECT_EQ(uikit::firstResponder(), nullptr);
  EXPECT_EQ(popover->contentSize(), UIPickerView::kNaturalSize);
  EXPECT_EQ(cell->picker->frame().size, UIPickerView::kNaturalSize);
  EXPECT_EQ(popover->presentedRect(), cell->detailTextLabel()->frame());
  EXPECT_EQ(popover->presentedInView(), cell);
  EXPECT_EQ(popover->arrowDirections(), 15u);
  EXPECT_EQ(registrations(cell), 1u);

  // Rotating moves the popover to where the value text now is.
  CGRect before = popover->presentedRectInWindow();
  uikit::rotateDevice(UIDeviceOrientationLandscapeLeft);
  EXPECT_EQ(popover->presentations(), 2);
  EXPECT_EQ(popover->presentedRect(), cell->detailTextLabel()->frame());
  EXPECT_NE(popover->presentedRectInWindow().origin.x, before.origin.x);

  // Selection by the user, then the user closes the popover.
  std::string why;
  ASSERT_TRUE(t->userTap(0, 1, &why)) << why;
  EXPECT_FALSE(t->isSelected(0, 1));  // the list deselects; the popover stays
  EXPECT_TRUE(popover->isVisible());
  // Selects the row again so that the dismissal has something to deselect. forRow takes the row
  // before the section, the reverse of cellAt and isSelected, so this is row 1 of section 0.
  objc::send(t, "selectRowAtIndexPath:animated:scrollPosition:",
             static_cast<id>(NSIndexPath::forRow(1, 0)), BOOL{NO}, long{0});
  // No resign message is sent on this path. The cell is the popover's delegate, and its clean-up
  // has to follow from the dismissal itself.
  ASSERT_TRUE(popover->userDismiss());
  EXPECT_FALSE(popover->isVisible());
  EXPECT_FALSE(t->isSelected(0, 1));
  EXPECT_EQ(registrations(cell), 0u);
  EXPECT_EQ(uikit::visiblePopover(), nullptr);
}

TEST_F(PickerCellTest, TheEnclosingTableIsTheSuperviewOrItsSuperview) {
  // A cell in a plain view inside a table is deselected in that table; one outside any table
  // just resigns.
  UITableView* t = listWithOneSchedule();
  Ref<SimplePickerInputTableViewCell> loose = makeCell();
  Ref<> wrapper = ui::allocInit(UIView::runtimeClass());
  // The cell has no superview at this point, so the search for a table finds nothing and resigning
  // must still succeed.
  EXPECT_TRUE(objc::send<BOOL>(loose.get(), "becomeFirstResponder"));
  EXPECT_TRUE(objc::send<BOOL>(loose.get(), "resignFirstResponder"));
  EXPECT_EQ(uikit::firstResponder(), nullptr);

  t->addSubview(objc::as<UIView>(wrapper.get()));
  // The table is now the superview of the cell's superview, the furthest the search is expected to
  // reach.
  objc::as<UIView>(wrapper.get())->addSubview(loose.get());
  // Row 2 is selected as a control: a cell that deselected some row without first finding its own
  // would be caught by it.
  objc::send(t, "selectRowAtIndexPath:animated:scrollPosition:",
             static_cast<id>(NSIndexPath::forRow(2, 0)), BOOL{NO}, long{0});
  EXPECT_TRUE(objc::send<BOOL>(loose.get(), "becomeFirstResponder"));
  EXPECT_TRUE(objc::send<BOOL>(loose.get(), "resignFirstResponder"));
  EXPECT_TRUE(t->isSelected(0, 2));  // the loose cell is no row of the table: nothing to deselect
  EXPECT_EQ(registrations(loose.get()), 0u);
}

TEST_F(PickerCellTest, ACellDestroyedWhileEditingLeavesNoRegistration) {
  // Kept as a plain pointer past the cell's life. Once the block ends it serves only as a key for
  // looking up registrations and must not be used to reach the cell.
  id address = nullptr;
  {
    Ref<SimplePickerInputTableViewCell> cell = makeCell();
    address = cell.get();
    // Starts the editing and leaves it open, so the clean-up has to come from the cell's
    // destruction and not from resigning.
    EXPECT_TRUE(objc::send<BOOL>(cell.get(), "becomeFirstResponder"));
    EXPECT_EQ(registrations(address), 1u);
  }
  EXPECT_EQ(registrations(address), 0u);
  EXPECT_EQ(uikit::firstResponder(), nullptr);
  // A registration left behind would send this notification to freed memory.
  uikit::rotateDevice(UIDeviceOrientationLandscapeRight);  // reaches no destroyed cell
}

TEST_F(PickerCellTest, CellsMadeFromACoderAreSetUpAlike) {
  // The coder initializer is the one UIKit uses for cells loaded from interface files. A null
  // coder is enough here, because the test looks only at what the cell sets up for itself.
  Ref<> made = Ref<>::adopt(
      objc::send<id>(objc::send<id>(SimplePickerInputTableViewCell::runtimeClass(), "alloc"),
                     "initWithCoder:", id{nullptr}));
  auto* cell = objc::as<SimplePickerInputTableViewCell>(made.get());
  ASSERT_NE(cell, nullptr);
  ASSERT_NE(cell->picker.get(), nullptr);
  EXPECT_EQ(cell->picker->delegate(), static_cast<id>(cell));
  EXPECT_EQ(cell->selectionStyle(), UITableViewCellSelectionStyleNone);
}

}  // namespace
