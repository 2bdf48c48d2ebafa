// The schedule list: its layout, adding, retiming, deleting, editing mode, the notification
// after every selection, the table frame per device, and that a stale copy of the domain
// never overwrites a key changed elsewhere.
#include <cstdlib>

#include "settings/DaySelect.h"
#include "settings/Kelvane_LTEController.h"
#include "settings/PickerInputTableViewCell.h"
#include "settings/Vorrin.h"
#include "tests/settings/ui_fixture.h"

namespace {

// Opens the list as a pushed page and reads its cells by section and row. Each schedule is one
// section with the on time in row 0, the off time in row 1 and the days in row 2; the add row
// stands alone in the section after the last schedule.
class VorrinTest : public UiTest {
 protected:
  Vorrin* openList() { return open<Vorrin>(Vorrin::runtimeClass()); }

  // Null when the cell is of another class, which is how a days row is told from a time row.
  static SimplePickerInputTableViewCell* timeCell(UITableView* t, long s, long r) {
    return objc::as<SimplePickerInputTableViewCell>(t->cellAt(s, r));
  }

  static std::string text(id v) { return stringValue(v).value_or("(none)"); }
};

// The rounds share one root, so the domain that writes nothing has to come first, while no domain
// exists yet. Each round pops its page, and the next one builds a new page from the new contents.
TEST_F(VorrinTest, AnEmptyOrUnusableDomainShowsOnlyTheAddRow) {
  // No domain, a domain without schedules, and one whose `programs` is not a list.
  const std::vector<std::function<void()>> domains = {
      [] {},
      [] {
        seed({{kelvane::kEnabled, boolean(false)}});
      },
      [] {
        seed({{kelvane::kPrograms, str("not a list")}});
      },
  };
  for (size_t i = 0; i < domains.size(); ++i) {
    SCOPED_TRACE(i);
    domains[i]();
    // A pool per round lets go of that round's autoreleased objects before the next domain is
    // written.
    objc::AutoreleasePool pool;
    Ref<> page = ui::allocInit(Vorrin::runtimeClass());
    nav()->push(objc::as<UIViewController>(page.get()), false);
    UITableView* t = tableOf(top());
    ASSERT_EQ(t->sectionCount(), 1);
    ASSERT_EQ(t->rowCount(0), 1);
    UITableViewCell* add = t->cellAt(0, 0);
    EXPECT_EQ(caption(add), "Add New Schedule");
    EXPECT_EQ(add->style(), UITableViewCellStyleValue1);
    EXPECT_EQ(add->textLabel()->textAlignment(), NSTextAlignmentCenter);
    EXPECT_EQ(add->selectionStyle(), UITableViewCellSelectionStyleBlue);
    EXPECT_FALSE(add->shouldIndentWhileEditing());
    // The add row shows no delete control in editing mode, and its cell above refuses the indent
    // too.
    EXPECT_EQ(t->editingStyleFor(0, 0), UITableViewCellEditingStyleNone);
    EXPECT_EQ(top()->shownTitle(), "Vorrin");
    EXPECT_EQ(t->headerTitle(0), "");
    nav()->pop(false);
  }
}

TEST_F(VorrinTest, EachScheduleShowsItsTimesTagsAndDays) {
  // The second record is an empty dictionary, so section 1 shows the defaults: 00:00 for both
  // times and no text at all for the days.
  seedPrograms({record("07:30", "22:15", std::vector<const char*>{"M", "W"}),
                record(nullptr, nullptr, std::nullopt)});
  Vorrin* v = openList();
  UITableView* t = tableOf(v);
  ASSERT_EQ(t->sectionCount(), 3);
  struct Row {
    long s, r;
    const char* caption;
    std::optional<std::string> value;
    long tag;
    long accessory;
    double height;
  };
  // A time cell's tag is section * 1000 + row, so section 1, row 1 carries 1001. Days rows keep
  // tag 0 in both sections, so a days row cannot be found by its tag.
  const Row rows[] = {
      {0, 0, "Turn On Time", "07:30", 0, UITableViewCellAccessoryNone, 44},
      {0, 1, "Turn Off Time", "22:15", 1, UITableViewCellAccessoryNone, 44},
      {0, 2, "Days", "M W", 0, UITableViewCellAccessoryDisclosureIndicator, 44},
      {1, 0, "Turn On Time", "00:00", 1000, UITableViewCellAccessoryNone, 44},
      {1, 1, "Turn Off Time", "00:00", 1001, UITableViewCellAccessoryNone, 44},
      {1, 2, "Days", std::nullopt, 0, UITableViewCellAccessoryDisclosureIndicator, 44},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.s) + "," + std::to_string(row.r));
    UITableViewCell* c = t->cellAt(row.s, row.r);
    EXPECT_EQ(caption(c), row.caption);
    EXPECT_EQ(value(c), row.value);
    EXPECT_EQ(c->tag(), row.tag);
    EXPECT_EQ(c->accessoryType(), row.accessory);
    EXPECT_EQ(c->style(), UITableViewCellStyleValue1);
    EXPECT_EQ(t->heightForRow(row.s, row.r), row.height);
    // Rows 0 and 1 have to be picker cells, and row 2 must not be one.
    EXPECT_EQ(row.r < 2, timeCell(t, row.s, row.r) != nullptr);
  }
  // Row 1 is 44 points whatever the table's standard height; the others follow it.
  objc::send(t, "setRowHeight:", 50.0);
  EXPECT_EQ(t->heightForRow(0, 0), 50);
  EXPECT_EQ(t->heightForRow(0, 1), 44);
  EXPECT_EQ(t->heightForRow(0, 2), 50);
  // Showing "00:00" for an absent time does not write it.
  Ref<NSArray> programs = storedPrograms();
  EXPECT_EQ(objc::as<NSDictionary>(programs->objectAtIndex(1))->count(), 0u);
}

TEST_F(VorrinTest, DaySummaries) {
  struct Case {
    std::optional<std::vector<const char*>> days;
    std::optional<std::string> shown;
  };
  // The words depend on exact order and spelling. Su Sa reads Weekends but Sa Su is listed as it
  // stands; the seven tokens from Su to Sa read Every day, yet the same seven starting with M are
  // listed; lower-case weekdays are listed too. An empty list gives empty text, an absent one
  // gives no text.
  const Case cases[] = {
      {std::vector<const char*>{"M", "Tu", "W", "Th", "F"}, "Weekdays"},
      {std::vector<const char*>{"Su", "Sa"}, "Weekends"},
      {std::vector<const char*>{"Su", "M", "Tu", "W", "Th", "F", "Sa"}, "Every day"},
      {std::vector<const char*>{"Sa", "Su"}, "Sa Su"},
      {std::vector<const char*>{"M", "Tu", "W", "Th", "F", "Sa", "Su"}, "M Tu W Th F Sa Su"},
      {std::vector<const char*>{"M", "W", "F"}, "M W F"},
      {std::vector<const char*>{"m", "tu", "w", "th", "f"}, "m tu w th f"},
      {std::vector<const char*>{}, ""},
      {std::nullopt, std::nullopt},
  };
  std::vector<Ref<NSDictionary>> records;
  for (const Case& c : cases) records.push_back(record("00:00", "00:00", c.days));
  seedPrograms(records);
  UITableView* t = tableOf(openList());
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Case i became record i, so its summary is in section i, row 2.
    EXPECT_EQ(value(t->cellAt(static_cast<long>(i), 2)), cases[i].shown);
  }
}

TEST_F(VorrinTest, AddingWithTwoSchedulesAppendsAnUntimedRecordAndInsertsItsSection) {
  seedPrograms({record("07:00", "08:00", std::vector<const char*>{"M"}),
                record("09:00", "10:00", std::nullopt)});
  UITableView* t = tableOf(openList());
  // Drops what opening the page may have posted, so that the count below belongs to the tap alone.
  posts();
  std::string why;
  // With schedules in sections 0 and 1 the add row is section 2; after the tap it has moved down
  // to section 3.
  ASSERT_TRUE(t->userTap(2, 0, &why)) << why;

  EXPECT_EQ(posts(), 1);
  ASSERT_EQ(t->sectionCount(), 4);
  EXPECT_EQ(value(t->cellAt(2, 0)), "00:00");
  EXPECT_EQ(value(t->cellAt(2, 1)), "00:00");
  EXPECT_EQ(value(t->cellAt(2, 2)), std::nullopt);
  EXPECT_EQ(caption(t->cellAt(3, 0)), "Add New Schedule");
  EXPECT_FALSE(t->isSelected(3, 0));
  ASSERT_FALSE(t->updates().empty());
  const auto& update = t->updates().back();
  EXPECT_EQ(update.kind, UITableView::Update::InsertSections);
  // The new section takes the index the add row had, which equals the old number of schedules.
  EXPECT_EQ(update.sections, std::vector<long>{2});
  EXPECT_EQ(update.animation, UITableViewRowAnimationBottom);

  Ref<NSArray> programs = storedPrograms();
  ASSERT_EQ(programs->count(), 3u);
  auto* added = objc::as<NSDictionary>(programs->objectAtIndex(2));
  ASSERT_NE(added, nullptr);
  // Exactly two keys are stored, both times as 00:00. No days key is written, which is why the
  // days row above has no text rather than empty text.
  EXPECT_EQ(added->count(), 2u);
  EXPECT_EQ(text(added->objectForKey(kelvane::kOnTime)), "00:00");
  EXPECT_EQ(text(added->objectForKey(kelvane::kOffTime)), "00:00");
  // The append must leave the earlier records as they were, days included.
  EXPECT_TRUE(isEqual(programs->objectAtIndex(0),
                      record("07:00", "08:00", std::vector<const char*>{"M"}).get()));
}

TEST_F(VorrinTest, TurningTheOffTimeOfTheThirdScheduleStoresItAndLeavesTheOnTime) {
  seedPrograms({record("01:00", "02:00", std::nullopt), record("03:00", "04:00", std::nullopt),
                record("06:00", "18:30", std::vector<const char*>{"W"})});
  UITableView* t = tableOf(openList());
  SimplePickerInputTableViewCell* cell = timeCell(t, 2, 1);
  ASSERT_NE(cell, nullptr);
  // Section 2, row 1: 2 * 1000 + 1.
  EXPECT_EQ(cell->tag(), 2001);
  std::string why;
  ASSERT_TRUE(t->userTap(2, 1, &why)) << why;
  EXPECT_EQ(uikit::firstResponder(), cell);
  // The picker opens on the stored 18:30, with the hour in column 0. Turning column 1 to row 5
  // then changes the minutes alone, and both parts are padded to two digits: 18:05.
  EXPECT_EQ(cell->picker->selectedRow(0), 18);
  ASSERT_TRUE(cell->picker->userTurn(1, 5, &why)) << why;

  EXPECT_EQ(value(cell), "18:05");
  Ref<NSArray> programs = storedPrograms();
  ASSERT_EQ(programs->count(), 3u);
  // Only the off time of the third record differs from the seed; its on time and days are carried
  // over.
  EXPECT_TRUE(isEqual(programs->objectAtIndex(2),
                      record("06:00", "18:05", std::vector<const char*>{"W"}).get()));
  EXPECT_TRUE(isEqual(programs->objectAtIndex(0), record("01:00", "02:00", std::nullopt).get()));
  EXPECT_TRUE(isEqual(programs->objectAtIndex(1), record("03:00", "04:00", std::nullopt).get()));
  EXPECT_EQ(posts(), 1);  // the selection and the turn, heard together
}

TEST_F(VorrinTest, RetimingAnEntryThatIsNotARecordStoresANewRecord) {
  // One entry is a string and the other a record whose on time is a number. Both still count as
  // schedules, so with the add row there are three sections, and both on times read 00:00.
  seed({{kelvane::kPrograms,
         NSArray::make({str("junk"), NSDictionary::make({{kelvane::kOnTime, num(5)}})})}});
  UITableView* t = tableOf(openList());
  ASSERT_EQ(t->sectionCount(), 3);
  EXPECT_EQ(value(t->cellAt(0, 0)), "00:00");
  EXPECT_EQ(value(t->cellAt(1, 0)), "00:00");
  std::string why;
  ASSERT_TRUE(t->userTap(0, 0, &why)) << why;
  ASSERT_TRUE(timeCell(t, 0, 0)->picker->userTurn(0, 7, &why)) << why;
  Ref<NSArray> programs = storedPrograms();
  ASSERT_EQ(programs->count(), 2u);
  // Turning the hour to 7 replaces the string with a record that holds just the key that was set;
  // no off time is made up.
  EXPECT_TRUE(isEqual(programs->objectAtIndex(0), record("07:00", nullptr, std::nullopt).get()));
  // The neighbour keeps its number: showing it as 00:00 wrote nothing back.
  EXPECT_TRUE(
      isEqual(programs->objectAtIndex(1), NSDictionary::make({{kelvane::kOnTime, num(5)}}).get()));
}

TEST_F(VorrinTest, DeletingTheFirstOfTwoSchedulesRenumbersTheTags) {
  seedPrograms({record("01:00", "02:00", std::nullopt),
                record("03:00", "04:00", std::vector<const char*>{"W"})});
  UITableView* t = tableOf(openList());
  // Clears the count so that only the post of the deletion is heard below.
  posts();
  std::string why;
  ASSERT_TRUE(t->userCommitDelete(0, 0, &why)) << why;

  EXPECT_EQ(posts(), 1);
  ASSERT_EQ(t->sectionCount(), 2);
  EXPECT_EQ(value(t->cellAt(0, 0)), "03:00");
  // The remaining schedule moved from section 1 to 0, so its tags drop from 1000 and 1001 to 0 and
  // 1.
  EXPECT_EQ(t->cellAt(0, 0)->tag(), 0);
  EXPECT_EQ(t->cellAt(0, 1)->tag(), 1);
  EXPECT_EQ(value(t->cellAt(0, 2)), "W");
  const auto& updates = t->updates();
  // The last two updates are checked from the end, because earlier ones may come from opening the
  // page. The order matters: first the animated removal of section 0, then the reload that gives
  // the remaining cells their new tags.
  ASSERT_GE(updates.size(), 2u);
  EXPECT_EQ(updates[updates.size() - 2].kind, UITableView::Update::DeleteSections);
  EXPECT_EQ(updates[updates.size() - 2].sections, std::vector<long>{0});
  EXPECT_EQ(updates[updates.size() - 2].animation, UITableViewRowAnimationRight);
  EXPECT_EQ(updates.back().kind, UITableView::Update::Reload);
  Ref<NSArray> programs = storedPrograms();
  ASSERT_EQ(programs->count(), 1u);
  EXPECT_TRUE(isEqual(programs->objectAtIndex(0),
                      record("03:00", "04:00", std::vector<const char*>{"W"}).get()));

  // The renumbered cell edits the remaining record.
  ASSERT_TRUE(t->userTap(0, 1, &why)) << why;
  ASSERT_TRUE(timeCell(t, 0, 1)->picker->userTurn(0, 5, &why)) << why;
  programs = storedPrograms();
  // Turning the hour to 5 makes 04:00 into 05:00 in the record now at index 0.
  EXPECT_TRUE(isEqual(programs->objectAtIndex(0),
                      record("03:00", "05:00", std::vector<const char*>{"W"}).get()));
}

TEST_F(VorrinTest, OnlyTurnOnTimeRowsOfferDeletion) {
  seedPrograms({record("01:00", "02:00", std::nullopt), record("03:00", "04:00", std::nullopt)});
  UITableView* t = tableOf(openList());
  // Style 1 is UIKit's delete style and 0 is none. Section 2 is the add row, which is why its row
  // 0 gets 0 while row 0 of both schedules gets 1.
  const struct {
    long s, r, style;
  } cases[] = {{0, 0, 1}, {0, 1, 0}, {0, 2, 0}, {1, 0, 1}, {1, 1, 0}, {2, 0, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(t->editingStyleFor(c.s, c.r), c.style) << c.s << "," << c.r;
    // The delegate is asked directly and answers yes for each of these rows, even the add row,
    // whose own cell property says no.
    EXPECT_TRUE(objc::send<BOOL>(
        static_cast<id>(top()), "tableView:shouldIndentWhileEditingRowAtIndexPath:",
        static_cast<id>(t), static_cast<id>(NSIndexPath::forRow(c.r, c.s))));
  }
  std::string why;
  // A refused deletion, on an off-time row or the add row, must not reach the stored list.
  EXPECT_FALSE(t->userCommitDelete(0, 1, &why));
  EXPECT_FALSE(t->userCommitDelete(2, 0, &why));
  EXPECT_EQ(storedPrograms()->count(), 2u);
}

TEST_F(VorrinTest, EditAndCancelSwapTheButtonAndTheModeWhileTimesStayEditable) {
  seedPrograms({record("01:00", "02:00", std::nullopt)});
  Vorrin* v = openList();
  UITableView* t = tableOf(v);
  // The bar's right item is fetched anew after each press below, so the checks hold for whichever
  // button is then in place.
  UIBarButtonItem* button = v->navigationItem()->rightBarButtonItem();
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->title(), "Edit");
  EXPECT_EQ(button->style(), UIBarButtonItemStylePlain);
  ASSERT_TRUE(button->press());

  button = v->navigationItem()->rightBarButtonItem();
  EXPECT_EQ(button->title(), "Cancel");
  EXPECT_EQ(button->style(), UIBarButtonItemStyleDone);
  EXPECT_TRUE(t->isEditing());
  EXPECT_TRUE(t->cellAt(0, 0)->isEditing());
  std::string why;
  // Tapping a time row in editing mode still has to open its picker, so a schedule can be retimed
  // without leaving the mode.
  ASSERT_TRUE(t->userTap(0, 0, &why)) << why;
  EXPECT_EQ(uikit::firstResponder(), t->cellAt(0, 0));

  ASSERT_TRUE(button->press());
  button = v->navigationItem()->rightBarButtonItem();
  EXPECT_EQ(button->title(), "Edit");
  EXPECT_EQ(button->style(), UIBarButtonItemStylePlain);
  EXPECT_FALSE(t->isEditing());
}

TEST_F(VorrinTest, EverySelectionPostsTheNotification) {
  seedPrograms({record("01:00", "02:00", std::nullopt)});
  Vorrin* v = openList();
  UITableView* t = tableOf(v);
  // Both the posts and the log are emptied first; the exact comparison with one log line below
  // depends on it.
  posts();
  takeLog();
  std::string why;

  // A time row: logged, deselected, and its picker stays open.
  ASSERT_TRUE(t->userTap(0, 0, &why)) << why;
  EXPECT_EQ(posts(), 1);
  EXPECT_EQ(takeLog(), std::vector<std::string>{"Not Days"});
  EXPECT_FALSE(t->isSelected(0, 0));
  EXPECT_EQ(uikit::firstResponder(), t->cellAt(0, 0));
  // The picker is the cell's input view, so it is up for as long as the cell is first responder.
  EXPECT_EQ(objc::send<id>(t->cellAt(0, 0), "inputView"),
            static_cast<id>(timeCell(t, 0, 0)->picker.get()));

  // The days row opens the day selector for that schedule, and is left deselected.
  ASSERT_TRUE(t->userTap(0, 2, &why)) << why;
  EXPECT_EQ(posts(), 1);
  auto* days = objc::as<DaySelect>(top());
  ASSERT_NE(days, nullptr);
  EXPECT_EQ(days->tags, 0);
  EXPECT_EQ(uikit::firstResponder(), nullptr);  // the picker closed as the page left
  nav()->pop(false);
  EXPECT_FALSE(t->isSelected(0, 2));
  EXPECT_TRUE(storedPrograms()->count() == 1u);
}

TEST_F(VorrinTest, ComingBackFromTheDaySelectorShowsTheNewDays) {
  seedPrograms({record("01:00", "02:00", std::nullopt)});
  // The list stays on the stack under the day selector, so t is still usable after the pop.
  UITableView* t = tableOf(openList());
  std::string why;
  ASSERT_TRUE(t->userTap(0, 2, &why)) << why;
  // The tap pushed the day selector, so top() is no longer the list here.
  UITableView* dayTable = tableOf(top());
  ASSERT_TRUE(dayTable->userTap(1, 1, &why)) << why;  // "Weekdays"
  nav()->pop(false);
  // No reload is asked for by the test: returning to the list has to refresh the row by itself.
  EXPECT_EQ(value(t->cellAt(0, 2)), "Weekdays");
}

TEST_F(VorrinTest, TableFramePerDevice) {
  struct Case {
    const char* model;
    bool nativeBounds;
    CGRect frame;
  };
  // The height is the screen height less 64: 736 gives 672, 667 gives 603, 568 gives 504 and 480
  // gives 416. The pad gets the same frame as the smallest phone, whatever its own size.
  const Case cases[] = {
      {"phone-736", true, CGRectMake(0, 0, 414, 672)},
      {"phone-667", true, CGRectMake(0, 0, 375, 603)},
      {"phone-568", true, CGRectMake(0, 0, 320, 504)},
      {"phone-480", true, CGRectMake(0, 0, 320, 416)},
      {"pad", true, CGRectMake(0, 0, 320, 416)},
      // A screen without native bounds is measured by its bounds.
      {"phone-568", false, CGRectMake(0, 0, 320, 504)},
      {"phone-736", false, CGRectMake(0, 0, 414, 672)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + (c.nativeBounds ? "" : " without native bounds"));
    useDevice(c.model);
    // A copy of the model useDevice just applied, changed in one field and set back, so the sizes
    // stay those of the device. Setting it before useDevice would lose the change.
    auto model = uiscreen::model();
    model.hasNativeBounds = c.nativeBounds;
    uiscreen::setModel(model);
    Ref<> page = ui::allocInit(Vorrin::runtimeClass());
    auto* v = objc::as<Vorrin>(page.get());
    // The page is never pushed here: init alone has to build the table, size it and make it the
    // view.
    EXPECT_EQ(v->_tableView->frame(), c.frame);
    EXPECT_EQ(v->_tableView->style(), UITableViewStyleGrouped);
    EXPECT_TRUE(v->_tableView->allowsSelectionDuringEditing());
    EXPECT_EQ(v->loadedView(), v->_tableView.get());
  }
  // A tablet whose screen is as high as a phone's still gets the last line.
  uiscreen::setModel({414, 736, 3, 1242, 2208, 3, true});
  // The sizes are those of phone-736 (414 * 3 = 1242, 736 * 3 = 2208), so only the idiom leads to
  // 320 by 416 instead of 414 by 672.
  uidevice::setIdiom(UIUserInterfaceIdiomPad);
  Ref<> page = ui::allocInit(Vorrin::runtimeClass());
  EXPECT_EQ(objc::as<Vorrin>(page.get())->_tableView->frame(), CGRectMake(0, 0, 320, 416));
}

// A key changed through the root pane while the schedule list is open survives the list's
// writes.
TEST_F(VorrinTest, ASettingChangedWhileTheListIsOpenSurvivesItsWrites) {
  seedPrograms({record("01:00", "02:00", std::nullopt)});
  // The pane's bundle is taken from the stage, so the run has to set this variable.
  const char* stage = std::getenv("KELVANE_STAGE");
  ASSERT_NE(stage, nullptr);
  Ref<> pane =
      Ref<>::adopt(objc::send<id>(objc::send<id>(kelvane::Kelvane_LTEControllerClass(), "alloc"),
                                  "initForContentSize:", CGSizeZero));
  // The specifier carries the bundle path and is set before the push, so the pane has it by the
  // time its view loads.
  auto specifier = PSSpecifier::group("Kelvane+LTE");
  specifier->setProperty(
      str(std::string(stage) + "/Library/PreferenceBundles/Kelvane+LTE.bundle").get(),
      psprop::kBundlePath);
  objc::send(pane.get(), "setSpecifier:", static_cast<id>(specifier.get()));
  nav()->push(objc::as<UIViewController>(pane.get()), false);
  // Taken before the next push: the pane stays on the stack below the list, and flip works its
  // switches through this table.
  UITableView* rootTable = tableOf(top());
  std::string why;
  ASSERT_TRUE(rootTable->userTap(kelvane::kScheduleSection, 0, &why)) << why;
  UITableView* list = tableOf(top());
  ASSERT_NE(objc::as<Vorrin>(top()), nullptr);

  // Works a switch as a user would. A failed assertion inside leaves the lambda only, not the
  // test.
  auto flip = [&](long s, long r) {
    auto* sw = objc::as<UISwitch>(rootTable->cellAt(s, r)->accessoryView());
    ASSERT_NE(sw, nullptr);
    sw->userToggle();
  };
  flip(0, 0);                                     // Enabled off, behind the open list
  ASSERT_TRUE(list->userTap(1, 0, &why)) << why;  // add
  // If the add wrote back the copy read when the list opened, Enabled would be on again here.
  EXPECT_FALSE(boolValue(stored()->objectForKey(kelvane::kEnabled)));
  EXPECT_EQ(storedPrograms()->count(), 2u);

  flip(1, 0);  // lockEnabled on
  // The deletion is a second kind of write, and both earlier flips have to outlast it.
  ASSERT_TRUE(list->userCommitDelete(0, 0, &why)) << why;
  EXPECT_TRUE(boolValue(stored()->objectForKey(kelvane::kLockEnabled)));
  EXPECT_FALSE(boolValue(stored()->objectForKey(kelvane::kEnabled)));

  // The day selector too.
  ASSERT_TRUE(list->userTap(0, 2, &why)) << why;
  UITableView* dayTable = tableOf(top());
  // Flipped while the day selector is already open, so its next write is the one that could bring
  // back old values.
  flip(2, 0);  // onlyData on
  ASSERT_TRUE(dayTable->userTap(0, 3, &why)) << why;
  Ref<NSDictionary> now = stored();
  EXPECT_TRUE(boolValue(now->objectForKey(kelvane::kOnlyData)));
  EXPECT_TRUE(boolValue(now->objectForKey(kelvane::kLockEnabled)));
  EXPECT_FALSE(boolValue(now->objectForKey(kelvane::kEnabled)));
}

}  // namespace
