// The day selector: its rows, the days each sequence of taps stores, the checkmarks and the
// selection that follow the stored days, reused cells, and an index that names no record.
#include <map>

#include "settings/DaySelect.h"
#include "tests/settings/ui_fixture.h"

namespace {

// Captions of section 0 by row, so row 0 is Sunday. This array is not kelvane::kDays, which is the
// key the days are stored under in a record.
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};

class DaySelectTest : public UiTest {
 protected:
  // The alloc and init messages hand over one reference, which adopt takes without adding another.
  // The local Ref gives it up on return, so the plain pointer handed back lives on because the
  // navigation controller holds the pushed page. Don't use it after the page is popped.
  DaySelect* openDays(int index) {
    Ref<> page = Ref<>::adopt(objc::send<id>(objc::send<id>(DaySelect::runtimeClass(), "alloc"),
                                             "initwithtag:", int32_t{index}));
    nav()->push(objc::as<UIViewController>(page.get()), false);
    return objc::as<DaySelect>(page.get());
  }

  // The tokens of the stored days of record `index`, or nullopt when it has none.
  static std::optional<std::vector<std::string>> storedDays(long index) {
    Ref<NSArray> programs = storedPrograms();
    auto* r = programs ? objc::as<NSDictionary>(programs->objectAtIndex(index)) : nullptr;
    auto* days = r ? objc::as<NSArray>(r->objectForKey(kelvane::kDays)) : nullptr;
    // No days entry and an empty one are different results: a new schedule gives nullopt, while
    // "Deselect All" leaves a stored array with nothing in it.
    if (!days) return std::nullopt;
    std::vector<std::string> out;
    // A token that is not a string becomes "?", so it fails the comparison with the expected
    // tokens instead of being dropped unnoticed.
    for (const auto& d : days->items()) out.push_back(stringValue(d.get()).value_or("?"));
    return out;
  }

  // The day rows that carry a checkmark, as tokens; each must also be exactly the selected rows.
  static std::vector<std::string> checkedDays(UITableView* t) {
    std::vector<std::string> out;
    for (long r = 0; r < 7; ++r) {
      bool checked = t->cellAt(0, r)->accessoryType() == UITableViewCellAccessoryCheckmark;
      // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that
      // returns void. It also lets all seven rows be reported in one run.
      EXPECT_EQ(checked, t->isSelected(0, r)) << "row " << r;
      if (checked) out.push_back(kelvane::kDayTokens[r]);
    }
    return out;
  }

  // A refused tap fails the test with the reason from userTap, but the fatal assertion only leaves
  // this helper; the calling test carries on with its next line.
  void tap(UITableView* t, long s, long r) {
    std::string why;
    ASSERT_TRUE(t->userTap(s, r, &why)) << why;
  }
};

TEST_F(DaySelectTest, ANewScheduleShowsNoDaysAndNothingIsWrittenUntilATap) {
  seedPrograms({record("00:00", "00:00", std::nullopt)});
  DaySelect* page = openDays(0);
  UITableView* t = tableOf(page);
  EXPECT_EQ(top()->shownTitle(), "Day Selection");
  ASSERT_EQ(t->sectionCount(), 2);
  ASSERT_EQ(t->rowCount(0), 7);
  ASSERT_EQ(t->rowCount(1), 3);
  for (long r = 0; r < 7; ++r) {
    EXPECT_EQ(caption(t->cellAt(0, r)), kDays[r]);
    EXPECT_EQ(t->cellAt(0, r)->selectionStyle(), UITableViewCellSelectionStyleNone);
  }
  const char* commands[] = {"Select All", "Weekdays", "Deselect All"};
  for (long r = 0; r < 3; ++r) {
    EXPECT_EQ(caption(t->cellAt(1, r)), commands[r]);
    EXPECT_EQ(t->cellAt(1, r)->textLabel()->textAlignment(), NSTextAlignmentCenter);
    EXPECT_EQ(t->cellAt(1, r)->selectionStyle(), UITableViewCellSelectionStyleBlue);
  }
  EXPECT_TRUE(checkedDays(t).empty());
  // checkedDays looks at section 0 alone; this covers the command rows as well.
  EXPECT_TRUE(t->selectedRows().empty());
  EXPECT_EQ(t->headerTitle(0), "");
  EXPECT_EQ(t->editingStyleFor(0, 0), UITableViewCellEditingStyleNone);
  EXPECT_EQ(t->frame().size.width, 375);  // sized by the navigation controller
  EXPECT_EQ(page->_tableView->frame().size.height, 667 - 64);
  // Still nullopt, not an empty list: opening the page must not add a days entry to the record.
  EXPECT_EQ(storedDays(0), std::nullopt);
  EXPECT_EQ(posts(), 0);
  EXPECT_EQ(objc::as<NSString>(page->strings->objectForKey("Saturday"))->str(), "Sa");
}

TEST_F(DaySelectTest, TapsStoreTheSelectedDaysInWeekOrder) {
  using Taps = std::vector<std::pair<long, long>>;
  struct Case {
    const char* name;
    // The days in the record before the page opens; nullopt seeds a record without any. Each tap
    // is a pair of section and row, so {1, 0} is "Select All" and {0, 3} is Wednesday.
    std::optional<std::vector<const char*>> start;
    Taps taps;
    std::vector<std::string> stored;
  };
  // "Weekdays" starts from Su and ends without it, so the command replaces the selection rather
  // than adding to it. With Sa, M stored, a tap on Wednesday gives M, W, Sa: the whole list is put
  // in week order, where appending would give Sa, M, W.
  const Case cases[] = {
      {"Saturday then Sunday", std::nullopt, {{0, 6}, {0, 0}}, {"Su", "Sa"}},
      {"Select All then Wednesday",
       std::nullopt,
       {{1, 0}, {0, 3}},
       {"Su", "M", "Tu", "Th", "F", "Sa"}},
      {"Weekdays", std::vector<const char*>{"Su"}, {{1, 1}}, {"M", "Tu", "W", "Th", "F"}},
      {"untapping a checked day", std::vector<const char*>{"M", "W"}, {{0, 1}}, {"W"}},
      {"stored out of order, then a tap",
       std::vector<const char*>{"Sa", "M"},
       {{0, 3}},
       {"M", "W", "Sa"}},
      {"Deselect All", std::vector<const char*>{"M", "F"}, {{1, 2}}, {}},
      {"Weekdays then Deselect All then Friday", std::nullopt, {{1, 1}, {1, 2}, {0, 5}}, {"F"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drains what the case autoreleased before the next case seeds its own data.
    objc::AutoreleasePool pool;
    // The page edits the third record; the others and every other key stay as they are.
    seed({{kelvane::kPrograms,
           NSArray::make({record("01:00", "02:00", std::vector<const char*>{"Tu"}),
                          record("03:00", "04:00", std::nullopt),
                          record("05:00", "06:00", c.start)})},
          {kelvane::kLockEnabled, boolean(true)}});
    DaySelect* page = openDays(2);
    UITableView* t = tableOf(page);
    // Reading the count also resets it, which is why every tap below expects 1 and not a running
    // total. This call discards whatever seeding and opening the page posted.
    posts();
    for (const auto& [s, r] : c.taps) {
      tap(t, s, r);
      // One post per tap, even for "Select All", which changes up to seven days at once.
      EXPECT_EQ(posts(), 1) << "tap " << s << "," << r;
    }
    EXPECT_EQ(storedDays(2), c.stored);
    // The same list serves for both checks because checkedDays collects tokens from row 0 to row
    // 6, which is the week order the store must have.
    EXPECT_EQ(checkedDays(t), c.stored);
    // A command row acts once and must not stay selected, or it would be among the table's
    // selected rows together with the days.
    for (long r = 0; r < 3; ++r) EXPECT_FALSE(t->isSelected(1, r));
    Ref<NSArray> programs = storedPrograms();
    auto* edited = objc::as<NSDictionary>(programs->objectAtIndex(2));
    EXPECT_EQ(stringValue(edited->objectForKey(kelvane::kOnTime)), "05:00");
    EXPECT_EQ(stringValue(edited->objectForKey(kelvane::kOffTime)), "06:00");
    EXPECT_TRUE(isEqual(programs->objectAtIndex(0),
                        record("01:00", "02:00", std::vector<const char*>{"Tu"}).get()));
    EXPECT_TRUE(isEqual(programs->objectAtIndex(1), record("03:00", "04:00", std::nullopt).get()));
    EXPECT_TRUE(boolValue(stored()->objectForKey(kelvane::kLockEnabled)));
    // Takes this case's page off the stack before the next one is pushed; page and t must not be
    // used after it.
    nav()->pop(false);
  }
}

TEST_F(DaySelectTest, AReusedCellKeepsNothingOfItsPreviousRow) {
  // Sunday and Saturday start checked and "Weekdays" unchecks both, so a checkmark left on a
  // reused cell would turn up in a row that must have none.
  seedPrograms({record("00:00", "00:00", std::vector<const char*>{"Su", "Sa"})});
  UITableView* t = tableOf(openDays(0));
  // Remembers by address which section each cell served before the reload. The same address under
  // the other section afterwards means that the cell was reused there.
  std::map<UITableViewCell*, long> sectionOf;
  for (long s = 0; s < 2; ++s) {
    for (long r = 0; r < t->rowCount(s); ++r) sectionOf[t->cellAt(s, r)] = s;
  }
  tap(t, 1, 1);  // "Weekdays" reloads the table through the reuse queue
  bool movedAcross = false;
  for (long s = 0; s < 2; ++s) {
    for (long r = 0; r < t->rowCount(s); ++r) {
      auto it = sectionOf.find(t->cellAt(s, r));
      // A cell that is not in the map was created during the reload and is no evidence of reuse.
      movedAcross = movedAcross || (it != sectionOf.end() && it->second != s);
    }
  }
  // Without a cell that changed sections, the checks below would pass even if the page never reset
  // a cell's look, so the test stops here.
  ASSERT_TRUE(movedAcross) << "the reload did not reuse a cell of the other section";
  for (long r = 0; r < 7; ++r) {
    UITableViewCell* c = t->cellAt(0, r);
    EXPECT_EQ(caption(c), kDays[r]);
    // Left alignment and no selection style have to be set again for a day row, since its cell may
    // come from a command row that was centred and blue.
    EXPECT_EQ(c->textLabel()->textAlignment(), NSTextAlignmentLeft) << kDays[r];
    EXPECT_EQ(c->selectionStyle(), UITableViewCellSelectionStyleNone) << kDays[r];
  }
  for (long r = 0; r < 3; ++r) {
    UITableViewCell* c = t->cellAt(1, r);
    EXPECT_EQ(c->accessoryType(), UITableViewCellAccessoryNone) << r;
    EXPECT_EQ(c->textLabel()->textAlignment(), NSTextAlignmentCenter) << r;
    EXPECT_EQ(c->selectionStyle(), UITableViewCellSelectionStyleBlue) << r;
  }
  EXPECT_EQ(checkedDays(t), (std::vector<std::string>{"M", "Tu", "W", "Th", "F"}));
}

TEST_F(DaySelectTest, AnIndexThatNamesNoRecordShowsNoDaysAndWritesNothing) {
  // The store holds one record, so 0 is the only index that names one: 1 is just past the end, 7
  // is far past it and -1 lies before the start.
  for (int index : {1, 7, -1}) {
    SCOPED_TRACE(index);
    objc::AutoreleasePool pool;
    // The record has Monday set, so a page that fell back to record 0 would show a checkmark
    // instead of passing by chance.
    seedPrograms({record("00:00", "00:00", std::vector<const char*>{"M"})});
    Ref<NSDictionary> before = stored();
    UITableView* t = tableOf(openDays(index));
    EXPECT_TRUE(checkedDays(t).empty());
    posts();
    // Monday twice, then "Select All" and "Deselect All". The checks come after the last tap, so
    // they cover the end state and not what each tap shows in between.
    for (auto [s, r] : {std::pair{0L, 1L}, {0L, 1L}, {1L, 0L}, {1L, 2L}}) tap(t, s, r);
    EXPECT_TRUE(isEqual(stored().get(), before.get()));
    EXPECT_TRUE(checkedDays(t).empty());
    EXPECT_TRUE(t->selectedRows().empty());
    EXPECT_EQ(posts(), 0);
    nav()->pop(false);
  }
}

TEST_F(DaySelectTest, SortArrayOfIndexPathsOrdersByRowAndLeavesItsArgument) {
  Ref<> page = Ref<>::adopt(
      objc::send<id>(objc::send<id>(DaySelect::runtimeClass(), "alloc"), "initwithtag:", 0));
  // A null array gives an empty list, which lets the null input below go through the same
  // comparisons as the others.
  auto rows = [](id array) {
    std::vector<long> out;
    if (auto* a = objc::as<NSArray>(array)) {
      for (const auto& p : a->items()) out.push_back(indexPathRow(p.get()));
    }
    return out;
  };
  // The pairs are section first, as in the rest of the file, but NSIndexPath::make takes the row
  // first, hence the swap.
  auto paths = [](std::vector<std::pair<long, long>> sr) {
    std::vector<Ref<>> v;
    for (auto [s, r] : sr) v.push_back(NSIndexPath::make(r, s));
    return NSArray::make(std::move(v));
  };
  struct Case {
    Ref<NSArray> input;
    std::vector<long> sorted;
  };
  // In the second case, sorting by section first would give rows 1, 2, 0; the expected 0, 1, 2
  // shows that only the row counts. Equal rows are all kept, as in 1, 4, 4.
  const Case cases[] = {
      {paths({{0, 6}, {0, 0}, {0, 3}}), {0, 3, 6}},
      {paths({{1, 2}, {0, 1}, {3, 0}}), {0, 1, 2}},  // sections are not looked at
      {paths({{0, 4}, {0, 4}, {0, 1}}), {1, 4, 4}},
      {paths({}), {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    std::vector<long> before = rows(c.input.get());
    id out = objc::send<id>(page.get(), "sortArrayOfIndexPaths:", static_cast<id>(c.input.get()));
    // Null input must give an empty array, not null. Reading the rows alone could not tell the two
    // apart, because rows() returns an empty list for both.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(rows(out), c.sorted);
    EXPECT_EQ(rows(c.input.get()), before);
    EXPECT_NE(out, static_cast<id>(c.input.get()));
  }
}

}  // namespace
