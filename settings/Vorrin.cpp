/*
 * Shows the stored schedules as a grouped table, one section of three rows for each and a last
 * section that adds a new one. Loading fills the page's working list, the table draws from that
 * list, and each edit goes to the store as a change of one record, together with the record the
 * page was showing. The store's answer decides what follows: the page updates its list and
 * announces the change, reloads because another writer came first, or goes back to what is stored.
 * Section numbers, list indices and cell tags all stand for the same schedule, so they must be
 * kept in step.
 */
#include "settings/Vorrin.h"

#include "common/keys.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uidevice.h"
#include "platform/uikit/uiruntime.h"
#include "platform/uikit/uiscreen.h"
#include "settings/DaySelect.h"
#include "settings/PickerInputTableViewCell.h"
#include "settings/settings_store.h"

namespace {

// A cell's tag is section times this stride plus the row. The stride has to be even, because the
// row is later read back from whether the tag is odd.
constexpr long kTagStride = 1000;
constexpr double kOffTimeRowHeight = 44;
constexpr const char* kNoTime = "00:00";

Vorrin* page(id obj) {
  return objc::as<Vorrin>(obj);
}

long scheduleCount(Vorrin* v) {
  // Without a list the count is 0, and the table then consists of the adding section alone.
  return v->programs ? static_cast<long>(v->programs->count()) : 0;
}

// Returns an owned cell, which the caller has to autorelease or release. There is no reuse
// identifier, so a cell is made afresh for each request and carries no tag or value over from
// another row.
id newCell(Class cls) {
  return objc::send<id>(objc::send<id>(cls, "alloc"),
                        "initWithStyle:reuseIdentifier:", long{UITableViewCellStyleValue1},
                        id{nullptr});
}

void setCaption(id cell, const char* caption) {
  objc::send(objc::send<id>(cell, "textLabel"), "setText:", static_cast<id>(str(caption).get()));
}

id barButton(const char* title, long style, id target, const char* action) {
  return objc::send<id>(objc::send<id>(UIBarButtonItem::runtimeClass(), "alloc"),
                        "initWithTitle:style:target:action:", static_cast<id>(str(title).get()),
                        style, target, objc::sel(action));
}

void setRightButton(id self, const char* title, long style, const char* action) {
  // barButton hands back an owned object; adopting it lets the navigation item's own reference be
  // the one that remains.
  Ref<> item = Ref<>::adopt(barButton(title, style, self, action));
  objc::send(objc::send<id>(self, "navigationItem"), "setRightBarButtonItem:", item.get());
}

// Says that the page showed schedules another writer has changed since, and shows them as
// they are stored now.
void showStoredAfterConflict(id self, id tableView, long index) {
  NSLog(
      "Kelvane: schedule %ld was changed elsewhere; nothing was written, and the list shows "
      "the schedules as they are stored now",
      index + 1);
  // The list has to be loaded before the table is told to reload, since the table takes its
  // section and row counts from it.
  objc::send(self, "loaddata");
  objc::send(tableView, "reloadData");
}

void loaddata(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  auto* v = page(self);
  v->diction = kelvane::store::readSettings();
  v->programs = kelvane::store::programsOf(v->diction.get());
}

void setUp(id self) {
  auto* v = page(self);
  // Comes before the table is made, so the data source can already answer with the stored
  // schedules when the table first asks.
  objc::send(self, "loaddata");
  setRightButton(self, "Edit", UIBarButtonItemStylePlain, "edit");
  Ref<> table = Ref<>::adopt(objc::send<id>(objc::send<id>(UITableView::runtimeClass(), "alloc"),
                                            "initWithFrame:style:", kelvane::scheduleTableFrame(),
                                            long{UITableViewStyleGrouped}));
  objc::send(table.get(), "setDataSource:", self);
  objc::send(table.get(), "setDelegate:", self);
  // Rows can still be tapped in editing mode, so a schedule can be added or its days opened
  // without leaving that mode first.
  objc::send(table.get(), "setAllowsSelectionDuringEditing:", BOOL{YES});
  v->_tableView = Ref<UITableView>(objc::as<UITableView>(table.get()));
  objc::send(self, "setView:", table.get());
}

id init(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  id me = ui::sendSuper<id>(Vorrin::runtimeClass(), self, "init");
  if (me) setUp(me);
  return me;
}

id initForContentSize(id self, SEL, CGSize size) {
  KLV_ASSERT_MAIN_THREAD();
  id me = ui::sendSuper<id>(Vorrin::runtimeClass(), self, "initForContentSize:", size);
  if (me) setUp(me);
  return me;
}

id title(id, SEL) {
  return ui::autoreleased(str("Vorrin"));
}

void edit(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  // The one button changes its caption and action with the mode, so it leads back out of the mode
  // it has just started.
  setRightButton(self, "Cancel", UIBarButtonItemStyleDone, "cancel");
  objc::send(page(self)->_tableView.get(), "setEditing:animated:", BOOL{YES}, BOOL{YES});
}

// Only leaves editing mode. Deletions were stored as they were made and are not undone.
void cancel(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  setRightButton(self, "Edit", UIBarButtonItemStylePlain, "edit");
  objc::send(page(self)->_tableView.get(), "setEditing:animated:", BOOL{NO}, BOOL{YES});
}

void viewWillAppear(id self, SEL, BOOL animated) {
  KLV_ASSERT_MAIN_THREAD();
  ui::sendSuper(Vorrin::runtimeClass(), self, "viewWillAppear:", animated);
  // The day selector stores its changes itself, so the list is read again each time this page
  // comes back into view.
  objc::send(self, "loaddata");
  objc::send(page(self)->_tableView.get(), "reloadData");
}

long numberOfSections(id self, SEL, id) {
  // The extra section is the adding row. With two schedules, sections 0 and 1 have three rows each
  // and section 2 has one.
  return scheduleCount(page(self)) + 1;
}

long numberOfRows(id self, SEL, id, long section) {
  return section == scheduleCount(page(self)) ? 1 : 3;
}

id emptyTitle(id, SEL, id, long) {
  return ui::autoreleased(str(""));
}

id cellForRow(id self, SEL, id, id path) {
  auto* v = page(self);
  long section = indexPathSection(path);
  long row = indexPathRow(path);
  if (section >= scheduleCount(v)) {
    id cell = newCell(UITableViewCell::runtimeClass());
    setCaption(cell, "Add New Schedule");
    objc::send(objc::send<id>(cell, "textLabel"), "setTextAlignment:", long{NSTextAlignmentCenter});
    objc::send(cell, "setSelectionStyle:", long{UITableViewCellSelectionStyleBlue});
    objc::send(cell, "setShouldIndentWhileEditing:", BOOL{NO});
    return objc_autorelease(cell);
  }
  NSDictionary* record = kelvane::store::recordAt(v->programs.get(), section);
  if (row == 0 || row == 1) {
    const char* field = row == 0 ? kelvane::kOnTime : kelvane::kOffTime;
    // An entry that yields no record, or a record without a readable time, is shown as "00:00" and
    // can still be edited.
    std::optional<std::string> time =
        record ? stringValue(record->objectForKey(field)) : std::nullopt;
    id cell = newCell(SimplePickerInputTableViewCell::runtimeClass());
    objc::send(cell, "setDelegate:", self);
    setCaption(cell, row == 0 ? "Turn On Time" : "Turn Off Time");
    objc::send(cell, "setValue:", static_cast<id>(str(time.value_or(kNoTime)).get()));
    // Lets didEndEditing find the schedule and the field from the cell alone: the off time of
    // section 3 gets 3 * 1000 + 1 = 3001.
    objc::send(cell, "setTag:", section * kTagStride + row);
    return objc_autorelease(cell);
  }
  id cell = newCell(UITableViewCell::runtimeClass());
  setCaption(cell, "Days");
  // The detail text is left unset when the record has no list of days, as is the case for a
  // schedule just added.
  if (auto summary = kelvane::daySummary(record ? record->objectForKey(kelvane::kDays) : nullptr)) {
    objc::send(objc::send<id>(cell, "detailTextLabel"),
               "setText:", static_cast<id>(str(*summary).get()));
  }
  objc::send(cell, "setAccessoryType:", long{UITableViewCellAccessoryDisclosureIndicator});
  return objc_autorelease(cell);
}

double heightForRow(id, SEL, id tableView, id path) {
  if (indexPathRow(path) == 1) return kOffTimeRowHeight;
  return objc::send<double>(tableView, "rowHeight");
}

void didSelectRow(id self, SEL, id tableView, id path) {
  KLV_ASSERT_MAIN_THREAD();
  auto* v = page(self);
  Ref<Vorrin> keep(v);
  long section = indexPathSection(path);
  long row = indexPathRow(path);
  long count = scheduleCount(v);
  if (section < count && row == 2) {
    // The day selector is told the schedule by its index in the list, which is the section number.
    Ref<> days = Ref<>::adopt(objc::send<id>(objc::send<id>(DaySelect::runtimeClass(), "alloc"),
                                             "initwithtag:", static_cast<int>(section)));
    objc::send(objc::send<id>(self, "navigationController"),
               "pushViewController:animated:", days.get(), BOOL{YES});
    objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{YES});
  } else if (section < count) {
    NSLog("Not Days");
    objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{YES});
  } else {
    // The new record goes after what is stored now, which may hold schedules that other
    // processes added since this page loaded.
    auto record = NSMutableDictionary::make(
        {{kelvane::kOnTime, str(kNoTime)}, {kelvane::kOffTime, str(kNoTime)}});
    Ref<NSMutableArray> stored;
    auto done = kelvane::store::storePrograms(
        kelvane::store::ProgramsChange::append(Ref<>(record.get())), &stored);
    objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{YES});
    if (done != kelvane::store::Stored::Yes) {
      // The row shows what is stored: nothing was added.
      objc::send(tableView, "reloadData");
      return;
    }
    // Takes over the list as the store now holds it, before the table is told of the change,
    // because the table checks its new section count against the data source.
    v->programs = stored;
    v->diction->setObject(v->programs.get(), kelvane::kPrograms);
    // UITableView raises an exception when the sections inserted do not match the change in the
    // count, so the animation runs only if the list grew by exactly one. With two schedules the
    // new one becomes section 2 and the adding row moves to section 3.
    if (scheduleCount(v) == count + 1) {
      objc::send(tableView, "insertSections:withRowAnimation:",
                 static_cast<id>(NSIndexSet::withIndex(static_cast<unsigned long>(count))),
                 long{UITableViewRowAnimationBottom});
    } else {
      // Other processes changed the list meanwhile: it is shown whole, as stored.
      objc::send(tableView, "reloadData");
    }
  }
  kelvane::store::postChanged();
}

long editingStyle(id self, SEL, id, id path) {
  if (indexPathSection(path) >= scheduleCount(page(self))) return UITableViewCellEditingStyleNone;
  // The delete control appears on the first row only, since deleting removes the whole section and
  // not a single row.
  return indexPathRow(path) == 0 ? UITableViewCellEditingStyleDelete
                                 : UITableViewCellEditingStyleNone;
}

BOOL shouldIndent(id, SEL, id, id) {
  return YES;
}

void commitEditingStyle(id self, SEL, id tableView, long style, id path) {
  KLV_ASSERT_MAIN_THREAD();
  auto* v = page(self);
  Ref<Vorrin> keep(v);
  long section = indexPathSection(path);
  const long count = scheduleCount(v);
  // Rejects the adding section and indices outside the list before the entry is fetched from it.
  if (style != UITableViewCellEditingStyleDelete || section < 0 || section >= count) return;
  // The record shown goes along with its index, so the store can tell when another writer has put
  // something else in that place.
  auto done = kelvane::store::storePrograms(kelvane::store::ProgramsChange::remove(
      section, Ref<>(v->programs->objectAtIndex(static_cast<size_t>(section)))));
  if (done == kelvane::store::Stored::ChangedElsewhere) {
    showStoredAfterConflict(self, tableView, section);
    return;
  }
  // The list must already be without the schedule when deleteSections runs, because the table then
  // asks for the new count.
  objc::send(self, "loaddata");
  if (done == kelvane::store::Stored::Failed) {
    objc::send(tableView, "reloadData");  // still there, as stored
    return;
  }
  // The animation needs a count that fell by exactly one. If other writers also added or removed
  // schedules, the reload below shows the result without it.
  if (scheduleCount(v) == count - 1) {
    objc::send(tableView, "deleteSections:withRowAnimation:",
               static_cast<id>(NSIndexSet::withIndex(static_cast<unsigned long>(section))),
               long{UITableViewRowAnimationRight});
  }
  // Also needed after the animation: the sections behind the deleted one move up, and their time
  // cells still have the old tags. After section 0 is deleted, the cell tagged 1001 has to become
  // 1.
  objc::send(tableView, "reloadData");
  kelvane::store::postChanged();
}

void didEndEditing(id self, SEL, id cell, id value) {
  KLV_ASSERT_MAIN_THREAD();
  auto* v = page(self);
  Ref<Vorrin> keep(v);
  auto* text = objc::as<NSString>(value);
  long tag = objc::send<long>(cell, "tag");
  // Reverses the tag: 3001 / 1000 gives schedule 3, and 3001 is odd, so the off time is meant;
  // 3000 would be the on time of the same schedule.
  long index = tag / kTagStride;
  const char* field = tag % 2 != 0 ? kelvane::kOffTime : kelvane::kOnTime;
  if (!text || index < 0 || index >= scheduleCount(v)) return;
  // Keeps the entry as the page showed it, for the store to compare, and holds it while the list
  // entry is replaced.
  Ref<> shown(v->programs->objectAtIndex(static_cast<size_t>(index)));
  NSDictionary* old = kelvane::store::recordAt(v->programs.get(), index);
  // Works on a deep copy, so the entry in `shown` stays as it was; changing it in place would lose
  // the state the store compares with. An entry that is no record is replaced by a new one with
  // just this field.
  Ref<NSMutableDictionary> record =
      old ? Ref<NSMutableDictionary>(objc::as<NSMutableDictionary>(deepCopy(old, true).get()))
          : NSMutableDictionary::make();
  record->setObject(str(text->str()).get(), field);
  // Only `programs` goes to the store, as a change of the record this row shows, made to the
  // list as it is stored now; `diction` is refreshed by the next loaddata.
  Ref<NSMutableArray> stored;
  auto done = kelvane::store::storePrograms(
      kelvane::store::ProgramsChange::replace(index, shown, Ref<>(record.get())), &stored);
  switch (done) {
    case kelvane::store::Stored::Yes:
      // The page's own list takes the new record, so the next edit, such as the other wheel of the
      // same time, starts from what was just stored and not from the older entry.
      v->programs->replaceObjectAtIndex(static_cast<size_t>(index), record.get());
      kelvane::store::postChanged();
      break;
    case kelvane::store::Stored::ChangedElsewhere:
      // The reload replaces the cells, so the edited cell itself is not corrected here.
      showStoredAfterConflict(self, v->_tableView.get(), index);
      break;
    case kelvane::store::Stored::Failed: {
      // The row shows what is stored; the picker stays open on it.
      NSDictionary* now = kelvane::store::recordAt(stored.get(), index);
      std::optional<std::string> time = now ? stringValue(now->objectForKey(field)) : std::nullopt;
      // setValue: moves the wheels back without reporting to the delegate, so this does not start
      // another attempt to store.
      objc::send(cell, "setValue:", static_cast<id>(str(time.value_or(kNoTime)).get()));
      break;
    }
  }
}

}  // namespace

// The time cells and the table refer to the page without retaining it, and the table may be held
// elsewhere after the page is gone. The references are cleared here so that neither sends a
// message to a destroyed page.
Vorrin::~Vorrin() {
  if (_tableView) {
    objc::AutoreleasePool pool;
    if (auto* cells = objc::as<NSArray>(objc::send<id>(_tableView.get(), "visibleCells"))) {
      for (const auto& cell : cells->items()) {
        if (auto* c = objc::as<SimplePickerInputTableViewCell>(cell.get())) c->delegate = nullptr;
      }
    }
    objc::send(_tableView.get(), "setDataSource:", id{nullptr});
    objc::send(_tableView.get(), "setDelegate:", id{nullptr});
  }
}

namespace kelvane {

std::optional<std::string> daySummary(id days) {
  auto* list = objc::as<NSArray>(days);
  // Something other than a list gives no summary at all, while an empty list gives an empty text.
  if (!list) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < list->count(); ++i) {
    // An entry that is not text still appears, through its description, so one odd entry does not
    // hide the remaining days.
    std::string token =
        stringValue(list->objectAtIndex(i)).value_or(describe(list->objectAtIndex(i)));
    joined += i == 0 ? token : " " + token;
  }
  // The short names depend on the stored order as well as on the days: "Su Sa" becomes "Weekends",
  // but "Sa Su" is shown as it stands.
  if (joined == "M Tu W Th F") return "Weekdays";
  if (joined == "Su Sa") return "Weekends";
  if (joined == "Su M Tu W Th F Sa") return "Every day";
  return joined;
}

CGRect scheduleTableFrame() {
  id device = objc::send<id>(UIDeviceClass(), "currentDevice");
  bool phone = !objc::respondsTo(device, objc::sel("userInterfaceIdiom")) ||
               objc::send<int>(device, "userInterfaceIdiom") == UIUserInterfaceIdiomPhone;
  id screen = objc::send<id>(UIScreenClass(), "mainScreen");
  // Points are worked out from pixels where the screen offers them: 1136 pixels at a scale of 2
  // give 568. These native bounds stay in portrait orientation, so the height does not change when
  // the device is turned.
  double height = objc::respondsTo(screen, objc::sel("nativeBounds"))
                      ? objc::send<CGRect>(screen, "nativeBounds").size.height /
                            objc::send<double>(screen, "nativeScale")
                      : objc::send<CGRect>(screen, "bounds").size.height;
  // Each of these table heights is 64 points less than the screen height it is chosen for, as 736
  // - 64 = 672. Tablets and phones of another height get the last frame.
  if (phone && height == 736) return CGRectMake(0, 0, 414, 672);
  if (phone && height == 667) return CGRectMake(0, 0, 375, 603);
  if (phone && height == 568) return CGRectMake(0, 0, 320, 504);
  return CGRectMake(0, 0, 320, 416);
}

}  // namespace kelvane

Class Vorrin::runtimeClass() {
  static Class cls = [] {
    Class c = ui::defineClass<Vorrin>("Vorrin", PSViewController::runtimeClass());
    objc::addMethod(c, "init", init);
    objc::addMethod(c, "initForContentSize:", initForContentSize);
    // The same function answers both selectors, so the navigation bar and the controller's title
    // show the same text.
    objc::addMethod(c, "navigationTitle", title);
    objc::addMethod(c, "title", title);
    objc::addMethod(c, "loaddata", loaddata);
    objc::addMethod(c, "edit", edit);
    objc::addMethod(c, "cancel", cancel);
    objc::addMethod(c, "viewWillAppear:", viewWillAppear);
    objc::addMethod(c, "numberOfSectionsInTableView:", numberOfSections);
    objc::addMethod(c, "tableView:numberOfRowsInSection:", numberOfRows);
    objc::addMethod(c, "tableView:cellForRowAtIndexPath:", cellForRow);
    objc::addMethod(c, "tableView:titleForHeaderInSection:", emptyTitle);
    objc::addMethod(c, "tableView:titleForFooterInSection:", emptyTitle);
    objc::addMethod(c, "tableView:commitEditingStyle:forRowAtIndexPath:", commitEditingStyle);
    objc::addMethod(c, "tableView:heightForRowAtIndexPath:", heightForRow);
    objc::addMethod(c, "tableView:didSelectRowAtIndexPath:", didSelectRow);
    objc::addMethod(c, "tableView:editingStyleForRowAtIndexPath:", editingStyle);
    objc::addMethod(c, "tableView:shouldIndentWhileEditingRowAtIndexPath:", shouldIndent);
    // The cell sends this operation only if its delegate responds to it. Both sides use the same
    // constant, so the name cannot come to differ between them.
    objc::addMethod(c, kDidEndEditingWithValue, didEndEditing);
    return c;
  }();
  return cls;
}
