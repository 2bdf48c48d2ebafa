/*
 * Shows the days of one schedule as seven checkable rows with three command rows below them, and
 * stores an edit as soon as a row is tapped. The schedule is the record at index `tags` in the
 * list read from the settings. A tap on a day turns the table's selected rows into day tokens,
 * while a command supplies a fixed set; either goes to the store, the settings are read back, and
 * the change is announced only if the write succeeded. Table selection and checkmarks both mirror
 * the stored days, so they have to be changed together.
 */
#include "settings/DaySelect.h"

#include <array>
#include <vector>

#include "common/keys.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uiruntime.h"
#include "settings/settings_store.h"

namespace {

constexpr long kDaysSection = 0;
constexpr long kCommandsSection = 1;
// Row numbers index this array and kDayTokens alike, so the two must keep the same order.
constexpr std::array<const char*, 7> kDayCaptions = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                     "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 3> kCommandCaptions = {"Select All", "Weekdays", "Deselect All"};

DaySelect* page(id obj) {
  return objc::as<DaySelect>(obj);
}

// Null when the list has no record at this index, which can happen after any readDomain(). Callers
// test for it before editing.
NSDictionary* record(DaySelect* d) {
  return kelvane::store::recordAt(d->programs.get(), d->tags);
}

// Whether the edited record's days contain `token`; false when there is no such record.
bool recordHasDay(DaySelect* d, const char* token) {
  NSDictionary* r = record(d);
  auto* days = r ? objc::as<NSArray>(r->objectForKey(kelvane::kDays)) : nullptr;
  if (!days) return false;
  Ref<NSString> t = str(token);
  return days->containsObject(t.get());
}

// Both fields are replaced together, so the list always belongs to the settings last read.
void readDomain(DaySelect* d) {
  d->diction = kelvane::store::readSettings();
  d->programs = kelvane::store::programsOf(d->diction.get());
}

// Selects exactly the day rows of the stored days, whether or not their cells exist.
void establishSelection(DaySelect* d) {
  id table = d->_tableView.get();
  for (long row = 0; row < static_cast<long>(kelvane::kDayTokens.size()); ++row) {
    id path = NSIndexPath::forRow(row, kDaysSection);
    if (recordHasDay(d, kelvane::kDayTokens[row])) {
      objc::send(table, "selectRowAtIndexPath:animated:scrollPosition:", path, BOOL{NO},
                 long{UITableViewScrollPositionNone});
    } else {
      // Days that aren't stored are deselected explicitly, which also removes a selection left by
      // a tap whose write was refused.
      objc::send(table, "deselectRowAtIndexPath:animated:", path, BOOL{NO});
    }
  }
}

// Shared by both initialisers. The settings and the caption map are ready before the table gets
// its data source, because cellForRow uses them. It doesn't select any rows: that needs the record
// index, which initwithtag sets afterwards.
void setUp(id self) {
  auto* d = page(self);
  objc::AutoreleasePool pool;
  d->strings = NSMutableDictionary::make();
  readDomain(d);
  Ref<> table = Ref<>::adopt(objc::send<id>(objc::send<id>(UITableView::runtimeClass(), "alloc"),
                                            "initWithFrame:style:", CGRectMake(0, 0, 320, 416),
                                            long{UITableViewStyleGrouped}));
  objc::send(table.get(), "setDataSource:", self);
  objc::send(table.get(), "setDelegate:", self);
  objc::send(table.get(), "setAllowsSelectionDuringEditing:", BOOL{YES});
  // The whole page rests on this: each selected row in the first section is one chosen day.
  objc::send(table.get(), "setAllowsMultipleSelection:", BOOL{YES});
  d->_tableView = Ref<UITableView>(objc::as<UITableView>(table.get()));
  if (objc::respondsTo(self, objc::sel("setView:"))) objc::send(self, "setView:", table.get());
}

id initwithtag(id self, SEL, int32_t index) {
  KLV_ASSERT_MAIN_THREAD();
  id me = ui::sendSuper<id>(DaySelect::runtimeClass(), self, "init");
  if (!me) return me;
  setUp(me);
  // Must come before establishSelection(), which finds the record through this index. It counts
  // from zero; the log message in writeDays adds 1.
  page(me)->tags = index;
  objc::AutoreleasePool pool;
  establishSelection(page(me));
  return me;
}

// Takes no record index, so the selection follows the value `tags` already has.
id initForContentSize(id self, SEL, CGSize size) {
  KLV_ASSERT_MAIN_THREAD();
  id me = ui::sendSuper<id>(DaySelect::runtimeClass(), self, "initForContentSize:", size);
  if (!me) return me;
  setUp(me);
  objc::AutoreleasePool pool;
  establishSelection(page(me));
  return me;
}

id title(id, SEL) {
  return ui::autoreleased(str("Day Selection"));
}

// Answers the table made during initialisation, so asking for the view goes through no loading
// step here.
id viewGetter(id self, SEL) {
  return page(self)->_tableView.get();
}

long numberOfSections(id, SEL, id) {
  return 2;
}

long numberOfRows(id, SEL, id, long section) {
  if (section == kDaysSection) return static_cast<long>(kDayCaptions.size());
  if (section == kCommandsSection) return static_cast<long>(kCommandCaptions.size());
  return 0;
}

id noTitle(id, SEL, id, long) {
  return nullptr;
}

// Builds the cell from the stored record, not from the table's selection, and then brings the
// selection of that row into line. A row outside both ranges gets a cell with nothing set on it.
id cellForRow(id self, SEL, id tableView, id path) {
  auto* d = page(self);
  long section = indexPathSection(path);
  long row = indexPathRow(path);
  id cell = objc::send<id>(tableView,
                           "dequeueReusableCellWithIdentifier:", static_cast<id>(str("klv").get()));
  if (!cell) {
    cell = objc_autorelease(objc::send<id>(
        objc::send<id>(UITableViewCell::runtimeClass(), "alloc"), "initWithStyle:reuseIdentifier:",
        long{UITableViewCellStyleDefault}, static_cast<id>(str("klv").get())));
  }
  id label = objc::send<id>(cell, "textLabel");
  // A reused cell may come from either section: every attribute is set for every row.
  if (section == kCommandsSection && row >= 0 && row < static_cast<long>(kCommandCaptions.size())) {
    objc::send(label, "setText:", static_cast<id>(str(kCommandCaptions[row]).get()));
    objc::send(label, "setTextAlignment:", long{NSTextAlignmentCenter});
    objc::send(cell, "setSelectionStyle:", long{UITableViewCellSelectionStyleBlue});
    objc::send(cell, "setAccessoryType:", long{UITableViewCellAccessoryNone});
  } else if (section == kDaysSection && row >= 0 && row < static_cast<long>(kDayCaptions.size())) {
    const char* token = kelvane::kDayTokens[row];
    objc::send(label, "setText:", static_cast<id>(str(kDayCaptions[row]).get()));
    objc::send(label, "setTextAlignment:", long{NSTextAlignmentLeft});
    // Maps caption to token. It fills up as cells are requested, so it holds only days whose row
    // has been built.
    d->strings->setObject(str(token).get(), kDayCaptions[row]);
    if (recordHasDay(d, token)) {
      objc::send(cell, "setAccessoryType:", long{UITableViewCellAccessoryCheckmark});
      objc::send(tableView, "selectRowAtIndexPath:animated:scrollPosition:", path, BOOL{NO},
                 long{UITableViewScrollPositionNone});
    } else {
      objc::send(cell, "setAccessoryType:", long{UITableViewCellAccessoryNone});
      objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{NO});
    }
    // Day rows show their state by the checkmark alone; command rows use the blue highlight
    // instead.
    objc::send(cell, "setSelectionStyle:", long{UITableViewCellSelectionStyleNone});
  }
  return cell;
}

// The tokens of the selected day rows, each once, in week order.
Ref<NSArray> selectedDays(id self, id tableView) {
  // Drains the autoreleased objects made on the way. The tokens and the result are held by Ref, so
  // they outlive the pool.
  objc::AutoreleasePool pool;
  std::vector<Ref<>> dayPaths;
  if (auto* selected = objc::as<NSArray>(objc::send<id>(tableView, "indexPathsForSelectedRows"))) {
    for (const auto& p : selected->items()) {
      // A tapped command row can be among the selected rows, and its row number would otherwise be
      // taken for a day: row 1 is "Weekdays" in one section and Monday in the other.
      if (indexPathSection(p.get()) == kDaysSection) dayPaths.push_back(p);
    }
  }
  Ref<NSArray> input = NSArray::make(std::move(dayPaths));
  auto* sorted = objc::as<NSArray>(
      objc::send<id>(self, "sortArrayOfIndexPaths:", static_cast<id>(input.get())));
  std::vector<Ref<>> tokens;
  if (sorted) {
    for (const auto& p : sorted->items()) {
      long row = indexPathRow(p.get());
      if (row < 0 || row >= static_cast<long>(kelvane::kDayTokens.size())) continue;
      Ref<> token = str(kelvane::kDayTokens[row]);
      bool seen = false;
      // A linear search is enough, as there are no more distinct tokens than days in the week.
      for (const auto& t : tokens) seen = seen || isEqual(t.get(), token.get());
      if (!seen) tokens.push_back(token);
    }
  }
  return NSArray::make(std::move(tokens));
}

// Rows follow kCommandCaptions: 0 gives all days, 1 the weekdays, and 2, like any other number,
// none. The arrays are created once and their reference is given up by release(), so they last as
// long as the process. They are shared, so callers must not change them; writeDays() stores a
// copy.
NSArray* commandDays(long row) {
  static NSArray* all = [] {
    std::vector<Ref<>> t;
    for (const char* token : kelvane::kDayTokens) t.push_back(str(token));
    return NSArray::make(std::move(t)).release();
  }();
  static NSArray* weekdays =
      NSArray::make({str("M"), str("Tu"), str("W"), str("Th"), str("F")}).release();
  static NSArray* none = NSArray::make().release();
  switch (row) {
    case 0:
      return all;
    case 1:
      return weekdays;
    default:
      return none;
  }
}

// Stores `days` as the edited record's days, as a change of the record this page shows made
// to the list as it is stored now, and reads the domain back. When that record was changed
// elsewhere meanwhile, nothing is written and the page shows the days as stored; when the
// write fails, too. Answers whether the days are stored.
bool writeDays(DaySelect* d, NSArray* days) {
  NSDictionary* old = record(d);
  if (!old) return false;
  // The unedited record goes to the store together with the edited copy, so that a change made
  // elsewhere can be noticed.
  Ref<> shown(old);
  // The edit is made on a mutable copy, because `old` is part of the list on display and has to
  // stay as it was read for that comparison.
  Ref<> copy = deepCopy(old, true);
  auto* updated = objc::as<NSMutableDictionary>(copy.get());
  updated->setObject(deepCopy(days, true).get(), kelvane::kDays);
  auto done =
      kelvane::store::storePrograms(kelvane::store::ProgramsChange::replace(d->tags, shown, copy));
  // Read back after success as well as failure, so the next edit starts from the record as it is
  // now stored. This replaces the list that `old` came from.
  readDomain(d);
  if (done == kelvane::store::Stored::Yes) return true;
  if (done == kelvane::store::Stored::ChangedElsewhere) {
    NSLog(
        "Kelvane: schedule %d was changed elsewhere; nothing was written, and the page shows "
        "its days as they are stored now",
        d->tags + 1);
  }
  // Undoes what the tap already changed on screen. Reloading rebuilds the checkmarks from the
  // stored days, and the selection is then set for all seven rows, with or without a cell.
  objc::send(d->_tableView.get(), "reloadData");
  objc::AutoreleasePool pool;
  establishSelection(d);
  return false;
}

// Handles a tap that selects a row. A day row stores the whole current selection, not just the
// tapped day; a command row replaces the days with its fixed set.
void didSelectRow(id self, SEL, id tableView, id path) {
  KLV_ASSERT_MAIN_THREAD();
  auto* d = page(self);
  Ref<DaySelect> keep(d);
  long section = indexPathSection(path);
  long row = indexPathRow(path);
  if (!record(d)) {
    // No schedule at this index (the domain changed under the page): nothing to edit.
    objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{NO});
    return;
  }
  if (section == kDaysSection) {
    id cell = objc::send<id>(tableView, "cellForRowAtIndexPath:", path);
    // The checkmark is set here because a successful write reloads nothing for a day row. There
    // may be no cell if the row is off screen.
    if (cell && objc::send<long>(cell, "accessoryType") != UITableViewCellAccessoryCheckmark) {
      objc::send(cell, "setAccessoryType:", long{UITableViewCellAccessoryCheckmark});
    }
    // Relies on the table having added the tapped row to its selection before this callback.
    Ref<NSArray> days = selectedDays(self, tableView);
    if (!writeDays(d, days.get())) return;
  } else if (section == kCommandsSection) {
    // The result is kept until the table is tidied up, since the command row must lose its
    // highlight whether or not the write succeeded.
    bool stored = writeDays(d, commandDays(row));
    objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{YES});
    objc::send(tableView, "reloadData");
    objc::AutoreleasePool pool;
    // Has to follow reloadData, which clears a table's selection. Without it the next tap on a day
    // would store that day alone.
    establishSelection(d);
    if (!stored) return;
  }
  // Reached only after a successful write, so listeners aren't told of changes that were refused.
  kelvane::store::postChanged();
}

// Tapping a selected day ends here. With Sunday and Monday selected, tapping Monday leaves Sunday
// as the only token written; deselecting the last day stores an empty list. Command rows are
// ignored, as their days are written on selection.
void didDeselectRow(id self, SEL, id tableView, id path) {
  KLV_ASSERT_MAIN_THREAD();
  auto* d = page(self);
  Ref<DaySelect> keep(d);
  if (indexPathSection(path) != kDaysSection || !record(d)) return;
  if (id cell = objc::send<id>(tableView, "cellForRowAtIndexPath:", path)) {
    objc::send(cell, "setAccessoryType:", long{UITableViewCellAccessoryNone});
  }
  Ref<NSArray> days = selectedDays(self, tableView);
  if (writeDays(d, days.get())) kelvane::store::postChanged();
}

// No row gets a delete or insert control when the table is in editing mode.
long editingStyle(id, SEL, id, id) {
  return UITableViewCellEditingStyleNone;
}

// Sorts a copy in ascending order by exchanging entries. The inner loop starts at 0 on purpose:
// rows 3, 1, 2 stay as they are for i = 0, become 1, 3, 2 for i = 1 and 1, 2, 3 for i = 2. Only
// row numbers are compared, so the paths should come from one section, as selectedDays() ensures.
id sortArrayOfIndexPaths(id, SEL, id paths) {
  auto* input = objc::as<NSArray>(paths);
  auto sorted = NSMutableArray::make(input ? input->items() : std::vector<Ref<>>{});
  size_t n = sorted->count();
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = 0; j < n; ++j) {
      if (indexPathRow(sorted->objectAtIndex(j)) > indexPathRow(sorted->objectAtIndex(i))) {
        // Both entries are held during the swap, because the first replacement drops the array's
        // reference to one of them.
        Ref<> a(sorted->objectAtIndex(i));
        Ref<> b(sorted->objectAtIndex(j));
        sorted->replaceObjectAtIndex(i, b.get());
        sorted->replaceObjectAtIndex(j, a.get());
      }
    }
  }
  return ui::autoreleased(std::move(sorted));
}

}  // namespace

// The table may be retained elsewhere and outlive the page, so its pointers back to the page are
// cleared before the page goes.
DaySelect::~DaySelect() {
  if (_tableView) {
    objc::send(_tableView.get(), "setDataSource:", id{nullptr});
    objc::send(_tableView.get(), "setDelegate:", id{nullptr});
  }
}

// The class is defined on the first call. Table callbacks and `sortArrayOfIndexPaths:` are found
// by selector, so these strings must match the messages exactly, colons included.
Class DaySelect::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<DaySelect>("DaySelect", PSViewController::runtimeClass());
    objc::addMethod(c, "initwithtag:", initwithtag);
    objc::addMethod(c, "initForContentSize:", initForContentSize);
    objc::addMethod(c, "navigationTitle", title);
    objc::addMethod(c, "title", title);
    objc::addMethod(c, "view", viewGetter);
    objc::addMethod(c, "numberOfSectionsInTableView:", numberOfSections);
    objc::addMethod(c, "tableView:numberOfRowsInSection:", numberOfRows);
    objc::addMethod(c, "tableView:titleForHeaderInSection:", noTitle);
    objc::addMethod(c, "tableView:cellForRowAtIndexPath:", cellForRow);
    objc::addMethod(c, "tableView:didSelectRowAtIndexPath:", didSelectRow);
    objc::addMethod(c, "tableView:didDeselectRowAtIndexPath:", didDeselectRow);
    objc::addMethod(c, "tableView:editingStyleForRowAtIndexPath:", editingStyle);
    objc::addMethod(c, "sortArrayOfIndexPaths:", sortArrayOfIndexPaths);
    return c;
  }();
  return cls;
}
