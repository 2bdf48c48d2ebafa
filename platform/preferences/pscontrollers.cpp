/*
 * Builds settings pages from lists of specifiers and connects their rows to stored preferences.
 * `ps::loadSpecifierFile` turns a property list into specifiers, a list page groups them into
 * sections through `layout`, and `makeCell` shows each with its current value. A tapped row opens
 * a further page or calls its target, while a switch or a chosen list item writes through its
 * specifier. The table callbacks work out the layout anew on each call, so a changed list needs
 * only a table reload. An opened page must get its specifier before its view loads, which
 * `openPage` sees to.
 */
#include "platform/preferences/pscontrollers.h"

#include <algorithm>
#include <fstream>
#include <iterator>

#include "platform/corefoundation/notify.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uiruntime.h"
#include "platform/uikit/uiscreen.h"

namespace {

// 4u << 20 is 4194304 bytes. A file of exactly that size is still read; one byte more is refused.
constexpr size_t kMaxSpecifierFileBytes = 4u << 20;

PSViewController* pageOf(id obj) {
  return objc::as<PSViewController>(obj);
}
PSListController* listOf(id obj) {
  return objc::as<PSListController>(obj);
}
PSTableCell* psCellOf(id obj) {
  return objc::as<PSTableCell>(obj);
}

void logLine(const std::string& text) {
  sys::log("Preferences: " + text);
}

// Ties the text under "cell" in a specifier file to a cell type. The match is exact, and an item
// whose text is not in the table is skipped by `loadSpecifierFile`.
struct CellKind {
  const char* name;
  PSCellType type;
};
constexpr CellKind kCellKinds[] = {
    {"PSGroupCell", PSGroupCell},       {"PSLinkCell", PSLinkCell},
    {"PSLinkListCell", PSLinkListCell}, {"PSListItemCell", PSListItemCell},
    {"PSSwitchCell", PSSwitchCell},     {"PSButtonCell", PSButtonCell},
};

// True when the target has the method and its signature is exactly `types`. The signature matters
// because the caller passes arguments to fit it: "v@:@" takes one object, "v@:" takes none. A null
// target or selector gives false.
bool answersWith(id target, SEL sel, const char* types) {
  if (!target || !sel || !objc::respondsTo(target, sel)) return false;
  return objc::normalizeEncoding(class_getMethodTypes(object_getClass(target), sel)) == types;
}

// Builds the cell of a row: caption, and per kind the switch, the value title or the
// disclosure indicator.
Ref<PSTableCell> makeCell(PSSpecifier* specifier) {
  // Only the link list row shows a second text, the title of its current value, and the default
  // style has no label for one.
  long style = specifier->cellType() == PSLinkListCell ? UITableViewCellStyleValue1
                                                       : UITableViewCellStyleDefault;
  Ref<> made = Ref<>::adopt(objc::send<id>(objc::send<id>(PSTableCell::runtimeClass(), "alloc"),
                                           "initWithStyle:reuseIdentifier:", style, id{nullptr}));
  Ref<PSTableCell> cell(psCellOf(made.get()));
  cell->setSpecifier(specifier);
  cell->textLabel()->setText(str(specifier->name()).get());
  switch (specifier->cellType()) {
    case PSSwitchCell: {
      Ref<> sw = Ref<>::adopt(objc::send<id>(objc::send<id>(UISwitch::runtimeClass(), "alloc"),
                                             "initWithFrame:", CGRectZero));
      Ref<> value = specifier->readValue();
      // The stored value is set before the action is attached, so filling in the switch cannot
      // reach `_switchChanged:` and write the value straight back.
      objc::as<UISwitch>(sw.get())->setOn(boolValue(value.get()));
      objc::send(sw.get(), "addTarget:action:forControlEvents:", static_cast<id>(cell.get()),
                 objc::sel("_switchChanged:"), static_cast<unsigned long>(1u << 12));
      objc::send(cell.get(), "setAccessoryView:", sw.get());
      // The switch itself is the control, so a tap elsewhere on the row shows no highlight.
      cell->setSelectionStyle(UITableViewCellSelectionStyleNone);
      break;
    }
    case PSLinkListCell: {
      Ref<> value = specifier->readValue();
      cell->detailTextLabel()->setText(str(specifier->titleForValue(value.get())).get());
      cell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
      break;
    }
    case PSLinkCell:
      cell->setAccessoryType(UITableViewCellAccessoryDisclosureIndicator);
      break;
    case PSButtonCell:
      cell->textLabel()->setTextColor(cell->tintColor());
      break;
    default:
      break;
  }
  objc::send(cell.get(), "layoutSubviews");
  return cell;
}

// Opens the controller of class `cls` for `specifier` on top of `page`.
void openPage(PSListController* page, Class cls, PSSpecifier* specifier) {
  UINavigationController* nav = page->navigationController();
  if (!nav) {
    logLine("the page \"" + page->shownTitle() + "\" is not in a navigation controller");
    return;
  }
  Ref<> vc = ui::allocInit(cls);
  if (!objc::as<UIViewController>(vc.get())) {
    logLine(std::string("the class ") + class_getName(cls) + " is not a view controller");
    return;
  }
  // A plain view controller is pushed as it is; only a settings page knows these three setters.
  // They run before the push, so the page has its specifier, and the parent to search for a bundle
  // path, by the time its view loads.
  if (objc::as<PSViewController>(vc.get())) {
    objc::send(vc.get(), "setSpecifier:", static_cast<id>(specifier));
    objc::send(vc.get(), "setParentController:", static_cast<id>(page));
    // The root is handed down from page to page. If the first page has none, the page it opens
    // gets the navigation controller, and a page opened from there gets that same object.
    objc::send(vc.get(), "setRootController:",
               page->rootController() ? page->rootController() : static_cast<id>(nav));
  }
  objc::send(static_cast<id>(nav), "pushViewController:animated:", vc.get(), BOOL{YES});
}

}  // namespace

// ---- PSViewController ----

std::string PSViewController::bundlePath() const {
  // Walks from this page up through its parents and takes the first bundle path that is not empty.
  // A page opened from a row without a path of its own thus uses that of the nearest page above
  // it. The walk ends at a parent that is null or not a settings page.
  for (const PSViewController* page = this; page; page = pageOf(page->parent_)) {
    if (page->specifier_) {
      std::string path = page->specifier_->stringProperty(psprop::kBundlePath);
      if (!path.empty()) return path;
    }
  }
  return {};
}

Class PSViewControllerClassInit() {
  Class c = ui::defineClass<PSViewController>("PSViewController", UIViewController::runtimeClass());
  // Sets up like `init` without sending it, so that a subclass's own `init` does not run a
  // second time.
  objc::addMethod(
      c, "initForContentSize:", +[](id self, SEL, CGSize) -> id {
        // The super send names this class rather than the class of `self`. Starting above the
        // class of a subclass's object could lead back into this same method.
        return ui::sendSuper<id>(PSViewController::runtimeClass(), self, "init");
      });
  objc::addMethod(
      c, "parentController", +[](id self, SEL) -> id { return pageOf(self)->parent_; });
  objc::addMethod(
      c, "setParentController:", +[](id self, SEL, id p) { pageOf(self)->parent_ = p; });
  objc::addMethod(
      c, "rootController", +[](id self, SEL) -> id { return pageOf(self)->root_; });
  objc::addMethod(
      c, "setRootController:", +[](id self, SEL, id r) { pageOf(self)->root_ = r; });
  objc::addMethod(
      c, "specifier", +[](id self, SEL) -> id { return pageOf(self)->specifier_.get(); });
  objc::addMethod(
      c, "setSpecifier:", +[](id self, SEL, id specifier) {
        auto* page = pageOf(self);
        page->specifier_ = Ref<PSSpecifier>(objc::as<PSSpecifier>(specifier));
        // A title the page already has wins over the name of the specifier. The title is read by
        // message, so a subclass that overrides `title` is respected.
        if (page->specifier_ && !objc::send<id>(self, "title")) {
          objc::send(self, "setTitle:", static_cast<id>(str(page->specifier_->name()).get()));
        }
      });
  return c;
}

// The static makes the class once, even when several threads ask first. Making it asks for the
// superclass in turn, so a parent class exists before its subclass whatever the order of the
// calls.
Class PSViewController::runtimeClass() {
  static Class cls = PSViewControllerClassInit();
  return cls;
}

// ---- PSListController ----

PSListController::~PSListController() {
  // The table can outlive the page when something else still holds it. Clearing both links keeps
  // it from calling an object that is gone.
  if (table_) {
    objc::send(table_.get(), "setDataSource:", id{nullptr});
    objc::send(table_.get(), "setDelegate:", id{nullptr});
  }
}

// Splits the flat specifier list into sections: a group cell opens a section and the rows after it
// belong to it. The list A, group G, B, C gives two sections, one without a header holding A, and
// G holding B and C. Entries that are not specifiers are dropped, and no list gives no sections.
PSListController::Layout PSListController::layout() {
  Layout out;
  // Declared after `out`, so it drains first on return. The reference in `out.specifiers` keeps an
  // autoreleased list alive past that point, and with it the specifiers the groups point to.
  objc::AutoreleasePool pool;
  // Sent as a message rather than read from the field, so a subclass that builds its list in
  // `specifiers` is asked.
  out.specifiers = Ref<NSArray>(objc::as<NSArray>(objc::send<id>(this, "specifiers")));
  if (!out.specifiers) return out;
  for (const auto& item : out.specifiers->items()) {
    auto* specifier = objc::as<PSSpecifier>(item.get());
    if (!specifier) continue;
    if (specifier->cellType() == PSGroupCell) {
      out.groups.push_back(Group{specifier, {}});
      continue;
    }
    if (out.groups.empty()) out.groups.push_back(Group{});
    out.groups.back().rows.push_back(specifier);
  }
  return out;
}

// Finds a row in the layout as it is now. An index out of range gives null, which callers must
// expect, since the list may have changed after the table last counted its rows.
PSSpecifier* PSListController::specifierAt(long section, long row) {
  // The specifier list is kept by the page, so the pointers stay valid after the layout.
  Layout l = layout();
  if (section < 0 || section >= static_cast<long>(l.groups.size())) return nullptr;
  const auto& rows = l.groups[section].rows;
  if (row < 0 || row >= static_cast<long>(rows.size())) return nullptr;
  return rows[row];
}

Class PSListControllerClassInit() {
  Class c = ui::defineClass<PSListController>("PSListController", PSViewController::runtimeClass());
  objc::addMethod(
      c, "loadView", +[](id self, SEL) {
        auto* page = listOf(self);
        Ref<> t = Ref<>::adopt(objc::send<id>(objc::send<id>(UITableView::runtimeClass(), "alloc"),
                                              "initWithFrame:style:", uiscreen::bounds(),
                                              long{UITableViewStyleGrouped}));
        page->table_ = Ref<UITableView>(objc::as<UITableView>(t.get()));
        objc::send(t.get(), "setDataSource:", self);
        objc::send(t.get(), "setDelegate:", self);
        page->setView(page->table_.get());
      });
  objc::addMethod(
      c, "table", +[](id self, SEL) -> id {
        // Asking for the view first makes `loadView` run if it has not yet; before that `table_`
        // is null.
        objc::send<id>(self, "view");
        return listOf(self)->table_.get();
      });
  objc::addMethod(
      c, "specifiers", +[](id self, SEL) -> id { return listOf(self)->specifiers_.get(); });
  objc::addMethod(
      c, "setSpecifiers:", +[](id self, SEL, id specs) {
        auto* page = listOf(self);
        page->specifiers_ = Ref<NSArray>(objc::as<NSArray>(specs));
        // The table has counted the rows of the old list and must count again. Before the view is
        // loaded there is no table, and the first load will use the new list.
        if (page->table_) page->table_->reloadData();
      });
  objc::addMethod(
      c, "reloadSpecifiers", +[](id self, SEL) {
        // Leaves the kept list as it is. The reload makes the table ask for counts and cells
        // again, and these come from a new layout with freshly read values.
        if (auto* t = listOf(self)->table_.get()) t->reloadData();
      });
  objc::addMethod(
      c, "loadSpecifiersFromPlistName:target:", +[](id self, SEL, id name, id target) -> id {
        // Returns the specifiers without keeping them; the caller stores the list. Problems are
        // logged and do not stop the page: the usable items are still returned, and with no bundle
        // path the result is an empty array, not null.
        auto* page = listOf(self);
        std::string file = ui::text(name);
        std::string folder = page->bundlePath();
        std::vector<std::string> problems;
        std::string title;
        Ref<NSMutableArray> specs;
        if (folder.empty()) {
          problems.push_back("no bundle is known for the page, so " + file +
                             ".plist cannot be found");
          specs = NSMutableArray::make();
        } else {
          specs = ps::loadSpecifierFile(folder + "/" + file + ".plist", target, &title, &problems);
        }
        for (const auto& p : problems) logLine(p);
        if (!title.empty()) objc::send(self, "setTitle:", static_cast<id>(str(title).get()));
        return ui::autoreleased(std::move(specs));
      });
  objc::addMethod(
      c, "readPreferenceValue:", +[](id, SEL, id specifier) -> id {
        // This method and the next are the getter and setter that `loadSpecifierFile` names in
        // every specifier it makes. They use nothing of the page, so the specifier alone decides
        // where the value lives.
        return ui::autoreleased(ps::readPreferenceValue(objc::as<PSSpecifier>(specifier)));
      });
  objc::addMethod(
      c, "setPreferenceValue:specifier:", +[](id, SEL, id value, id specifier) {
        ps::setPreferenceValue(value, objc::as<PSSpecifier>(specifier));
      });
  objc::addMethod(
      c, "specifierAtIndexPath:", +[](id self, SEL, id path) -> id {
        return listOf(self)->specifierAt(indexPathSection(path), indexPathRow(path));
      });
  objc::addMethod(
      c, "numberOfSectionsInTableView:", +[](id self, SEL, id) -> long {
        return static_cast<long>(listOf(self)->layout().groups.size());
      });
  objc::addMethod(
      c, "tableView:numberOfRowsInSection:", +[](id self, SEL, id, long section) -> long {
        auto l = listOf(self)->layout();
        if (section < 0 || section >= static_cast<long>(l.groups.size())) return 0;
        return static_cast<long>(l.groups[section].rows.size());
      });
  objc::addMethod(
      c, "tableView:titleForHeaderInSection:", +[](id self, SEL, id, long section) -> id {
        auto l = listOf(self)->layout();
        if (section < 0 || section >= static_cast<long>(l.groups.size()) ||
            !l.groups[section].header) {
          return nullptr;
        }
        const std::string& name = l.groups[section].header->name();
        return name.empty() ? nullptr : ui::autoreleased(str(name));
      });
  objc::addMethod(
      c, "tableView:titleForFooterInSection:", +[](id self, SEL, id, long section) -> id {
        auto l = listOf(self)->layout();
        if (section < 0 || section >= static_cast<long>(l.groups.size()) ||
            !l.groups[section].header) {
          return nullptr;
        }
        std::string footer = l.groups[section].header->stringProperty(psprop::kFooterText);
        return footer.empty() ? nullptr : ui::autoreleased(str(footer));
      });
  objc::addMethod(
      c, "tableView:cellForRowAtIndexPath:", +[](id self, SEL, id, id path) -> id {
        PSSpecifier* specifier =
            listOf(self)->specifierAt(indexPathSection(path), indexPathRow(path));
        if (!specifier) return nullptr;
        // Every request makes a new cell, with no reuse. That is why a table reload is enough to
        // show changed values.
        return ui::autoreleased(makeCell(specifier));
      });
  objc::addMethod(
      c, "tableView:didSelectRowAtIndexPath:", +[](id self, SEL, id tableView, id path) {
        auto* page = listOf(self);
        // The action of a row may close this page or replace its list. The two references keep the
        // page and the specifier alive until the row has been deselected.
        Ref<PSListController> keep(page);
        Ref<PSSpecifier> specifier(page->specifierAt(indexPathSection(path), indexPathRow(path)));
        if (specifier) {
          switch (specifier->cellType()) {
            case PSLinkListCell: {
              // A link list row without a detail class of its own opens the standard page of
              // choices.
              Class cls = specifier->detailControllerClass();
              openPage(page, cls ? cls : PSListItemsController::runtimeClass(), specifier.get());
              break;
            }
            case PSLinkCell:
              // A link row needs a controller class. One that names a class which cannot be found
              // is logged; one that names none does nothing.
              if (Class cls = specifier->detailControllerClass()) {
                openPage(page, cls, specifier.get());
              } else if (!specifier->stringProperty(psprop::kDetail).empty()) {
                logLine("no controller class named " + specifier->stringProperty(psprop::kDetail) +
                        " for \"" + specifier->name() + "\"");
              }
              break;
            case PSButtonCell: {
              std::string action = specifier->stringProperty(psprop::kAction);
              SEL sel = action.empty() ? nullptr : objc::sel(action.c_str());
              // The form that takes the specifier is tried first, then the one without arguments.
              // The action text is used as the selector unchanged, so "reset:" and "reset" are
              // different methods, and the colon must be in the text. An empty action does nothing
              // and logs nothing.
              if (answersWith(specifier->target(), sel, "v@:@")) {
                objc::send(specifier->target(), sel, static_cast<id>(specifier.get()));
              } else if (answersWith(specifier->target(), sel, "v@:")) {
                objc::send(specifier->target(), sel);
              } else if (sel) {
                logLine("the button \"" + specifier->name() + "\" has no target answering " +
                        action);
              }
              break;
            }
            default:
              break;
          }
        }
        objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{YES});
      });
  objc::addMethod(
      c, "viewWillAppear:", +[](id self, SEL, BOOL animated) {
        ui::sendSuper(PSListController::runtimeClass(), self, "viewWillAppear:", animated);
        // Values may have changed on a page opened from this one.
        if (auto* t = listOf(self)->table_.get()) t->reloadData();
      });
  return c;
}

Class PSListController::runtimeClass() {
  static Class cls = PSListControllerClassInit();
  return cls;
}

// ---- PSListItemsController ----

Class PSListItemsController::runtimeClass() {
  // The page of choices behind a link list row. Its own specifier is that row, called the owner
  // here; each valid value of the owner becomes a row, and picking one writes the value through
  // the owner.
  static Class cls = [] {
    Class c = objc_defineClass("PSListItemsController", PSListController::runtimeClass());
    objc::addMethod(
        c, "specifiers", +[](id self, SEL) -> id {
          auto* page = listOf(self);
          // Built on first use and then kept. The owner has to be set by then: a list built
          // without one holds just the empty group and is not built again.
          if (!page->specifiersField()) {
            auto items = NSMutableArray::make();
            items->addObject(PSSpecifier::group("").get());
            if (PSSpecifier* owner = page->specifier();
                owner && owner->values() && owner->titles()) {
              // Values and titles are paired by position and the shorter list decides: three
              // values with two titles give two rows.
              size_t n = std::min(owner->values()->count(), owner->titles()->count());
              for (size_t i = 0; i < n; ++i) {
                auto item = PSSpecifier::make(ui::text(owner->titles()->objectAtIndex(i)), self,
                                              nullptr, nullptr, nullptr, PSListItemCell, nullptr);
                // An item has no getter or setter. Its value sits in this property, where the
                // check mark and the selection below look for it.
                item->setProperty(owner->values()->objectAtIndex(i), psprop::kValue);
                items->addObject(item.get());
              }
            }
            page->setSpecifiersField(items.get());
          }
          return page->specifiersField();
        });
    objc::addMethod(
        c, "tableView:cellForRowAtIndexPath:", +[](id self, SEL, id tableView, id path) -> id {
          id cell = ui::sendSuper<id>(PSListItemsController::runtimeClass(), self,
                                      "tableView:cellForRowAtIndexPath:", tableView, path);
          auto* page = listOf(self);
          PSSpecifier* item = page->specifierAt(indexPathSection(path), indexPathRow(path));
          if (auto* c = objc::as<UITableViewCell>(cell); c && item && page->specifier()) {
            // The current value comes from the owner on each request, so the mark follows the
            // stored value. Values are compared by content, since a stored value need not be the
            // same object as the one in the list.
            Ref<> current = page->specifier()->readValue();
            c->setAccessoryType(isEqual(item->property(psprop::kValue), current.get())
                                    ? UITableViewCellAccessoryCheckmark
                                    : UITableViewCellAccessoryNone);
          }
          return cell;
        });
    objc::addMethod(
        c, "tableView:didSelectRowAtIndexPath:", +[](id self, SEL, id tableView, id path) {
          auto* page = listOf(self);
          Ref<PSListController> keep(page);
          PSSpecifier* item = page->specifierAt(indexPathSection(path), indexPathRow(path));
          if (item && page->specifier()) {
            Ref<PSSpecifier> owner(page->specifier());
            owner->writeValue(item->property(psprop::kValue));
          }
          objc::send(tableView, "deselectRowAtIndexPath:animated:", path, BOOL{YES});
          // Cells are built again, which moves the check mark from the old choice to the new one.
          // The page stays open.
          objc::send(tableView, "reloadData");
        });
    return c;
  }();
  return cls;
}

// ---- PSRootController ----

Class PSRootControllerClassInit() {
  Class c =
      ui::defineClass<PSRootController>("PSRootController", UINavigationController::runtimeClass());
  objc::addMethod(
      c, "initWithTitle:identifier:", +[](id self, SEL, id title, id identifier) -> id {
        // `init` may return another object or null, so the title and the identifier go to what it
        // returned, not to `self`.
        id me = objc::send<id>(self, "init");
        if (auto* root = objc::as<PSRootController>(me)) {
          objc::send(me, "setTitle:", title);
          root->identifier_ = ui::text(identifier);
        }
        return me;
      });
  return c;
}

Class PSRootController::runtimeClass() {
  static Class cls = PSRootControllerClassInit();
  return cls;
}

// ---- PSTableCell ----

UISwitch* PSTableCell::control() const {
  // Null for a row whose accessory is not a switch.
  return objc::as<UISwitch>(accessoryView());
}

Class PSTableCellClassInit() {
  Class c = ui::defineClass<PSTableCell>("PSTableCell", UITableViewCell::runtimeClass());
  objc::addMethod(
      c, "specifier", +[](id self, SEL) -> id { return psCellOf(self)->specifier(); });
  objc::addMethod(
      c, "_switchChanged:", +[](id self, SEL, id sender) {
        auto* cell = psCellOf(self);
        auto* sw = objc::as<UISwitch>(sender);
        if (!cell->specifier_ || !sw) return;
        // The write can run other code that rebuilds the table and drops this cell, so the
        // specifier is held separately until it is done.
        Ref<PSSpecifier> specifier = cell->specifier_;
        specifier->writeValue(boolean(sw->isOn()).get());
      });
  return c;
}

Class PSTableCell::runtimeClass() {
  static Class cls = PSTableCellClassInit();
  return cls;
}

// ---- Specifier files and stored values ----

namespace ps {

// Always returns an array. A fault of the file as a whole gives an empty one; a faulty item is
// reported and left out while the rest are kept. Item numbers in the messages count from 0.
// `title` is left alone if the file has none, and both `title` and `problems` may be null.
Ref<NSMutableArray> loadSpecifierFile(const std::string& path, id target, std::string* title,
                                      std::vector<std::string>* problems) {
  auto out = NSMutableArray::make();
  auto problem = [&](const std::string& text) {
    if (problems) problems->push_back(path + ": " + text);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    problem("cannot be read");
    return out;
  }
  std::vector<uint8_t> bytes;
  char buf[65536];
  // The last, short block makes `read` fail but still leaves its bytes in `buf`, so `gcount` is
  // checked too. A file of 70000 bytes comes as 65536 and then 4464.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    // Checked after each block, so a huge file is dropped at most one block past the limit instead
    // of being read whole.
    if (bytes.size() > kMaxSpecifierFileBytes) {
      problem("is larger than " + std::to_string(kMaxSpecifierFileBytes) + " bytes");
      return out;
    }
  }
  std::string why;
  Ref<> root = plistcodec::decode(bytes, &why);
  auto* dict = objc::as<NSDictionary>(root.get());
  if (!dict) {
    problem(root ? "is not a dictionary" : "is not a property list (" + why + ")");
    return out;
  }
  // Taken before the items are checked, so a file without items still names its page.
  if (title) {
    if (auto t = stringValue(dict->objectForKey("title"))) *title = *t;
  }
  auto* items = objc::as<NSArray>(dict->objectForKey("items"));
  if (!items) {
    problem("has no \"items\" array");
    return out;
  }
  SEL setter = objc::sel("setPreferenceValue:specifier:");
  SEL getter = objc::sel("readPreferenceValue:");
  for (size_t i = 0; i < items->count(); ++i) {
    std::string where = "item " + std::to_string(i) + ": ";
    auto* item = objc::as<NSDictionary>(items->objectAtIndex(i));
    if (!item) {
      problem(where + "is not a dictionary; skipped");
      continue;
    }
    std::string cell = stringValue(item->objectForKey("cell")).value_or("");
    const CellKind* kind = std::find_if(std::begin(kCellKinds), std::end(kCellKinds),
                                        [&](const CellKind& k) { return cell == k.name; });
    if (kind == std::end(kCellKinds)) {
      problem(
          where +
          (cell.empty() ? std::string("has no cell type") : "has the unknown cell type " + cell) +
          "; skipped");
      continue;
    }
    std::string label = stringValue(item->objectForKey("label")).value_or("");
    auto specifier = PSSpecifier::make(label, target, setter, getter, nullptr, kind->type, nullptr);
    // Every entry of the item becomes a property under its own key, including those this function
    // does not know. The later lookups of domain, key, default and action rely on this.
    for (const auto& [key, value] : item->entries()) specifier->setProperty(value.get(), key);
    if (auto ident = stringValue(item->objectForKey("id"))) specifier->setIdentifier(*ident);
    if (kind->type == PSLinkListCell) {
      auto* values = objc::as<NSArray>(item->objectForKey("validValues"));
      auto* titles = objc::as<NSArray>(item->objectForKey("validTitles"));
      if (!values || !titles) {
        problem(where + "\"" + label + "\" lacks validValues or validTitles");
      } else if (values->count() != titles->count()) {
        problem(where + "\"" + label + "\" has " + std::to_string(values->count()) +
                " values but " + std::to_string(titles->count()) +
                " titles; the extra ones are left out");
      }
      // Reached with a missing or shorter array too: the row stays in the list, and the page of
      // choices copes with either case.
      specifier->setValuesAndTitles(values, titles);
    }
    out->addObject(specifier.get());
  }
  return out;
}

// With both a domain and a key, the value comes from the stored preferences and the specifier's
// own value is not looked at. With either missing, the specifier's own value is used. Both ways
// fall back to the default, which may be null: an array stored under the key, for example, yields
// the default.
Ref<> readPreferenceValue(PSSpecifier* specifier) {
  if (!specifier) return nullptr;
  std::string domain = specifier->stringProperty(psprop::kDefaults);
  std::string key = specifier->stringProperty(psprop::kKey);
  if (!domain.empty() && !key.empty()) {
    // A row shows a number or a text as stored; a value of another kind cannot be read, and
    // the row shows its default instead.
    Ref<NSDictionary> stored = prefs::readDomain(domain);
    id value = stored->objectForKey(key);
    if (objc::as<NSNumber>(value) || objc::as<NSString>(value)) return Ref<>(value);
  } else if (id value = specifier->property(psprop::kValue)) {
    return Ref<>(value);
  }
  return Ref<>(specifier->property(psprop::kDefault));
}

void setPreferenceValue(id value, PSSpecifier* specifier) {
  // A null value is ignored rather than taken as a wish to remove the setting, and no notification
  // goes out.
  if (!specifier || !value) return;
  Ref<PSSpecifier> keep(specifier);
  std::string domain = specifier->stringProperty(psprop::kDefaults);
  std::string key = specifier->stringProperty(psprop::kKey);
  if (!domain.empty() && !key.empty()) {
    // The copy keeps later changes to the caller's object out of the stored value. Just this key
    // is set; the other keys of the domain stay.
    auto change = NSDictionary::make({{key, deepCopy(value)}});
    CFPreferencesSetMultiple(change.get(), nullptr, str(domain).get(), kCFPreferencesCurrentUser,
                             kCFPreferencesAnyHost);
  } else {
    specifier->setProperty(value, psprop::kValue);
  }
  // Posted after the value is stored, so that it announces a change already made. It goes out for
  // a value kept in the specifier as well. The Darwin center passes on just the name, so observers
  // must read the value themselves.
  std::string post = specifier->stringProperty(psprop::kPostNotification);
  if (!post.empty()) {
    CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                    str(post).get(), nullptr, nullptr,
                                                    kCFNotificationDeliverImmediately);
  }
}

}  // namespace ps

// Asking for the classes during static initialisation registers them with the runtime even if no
// other code has used them yet, so they can be found by name.
[[maybe_unused]] static const Class kPageRegistered = PSViewController::runtimeClass();
[[maybe_unused]] static const Class kListRegistered = PSListController::runtimeClass();
[[maybe_unused]] static const Class kItemsRegistered = PSListItemsController::runtimeClass();
[[maybe_unused]] static const Class kRootRegistered = PSRootController::runtimeClass();
[[maybe_unused]] static const Class kTableCellRegistered = PSTableCell::runtimeClass();
