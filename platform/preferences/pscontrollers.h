// The settings-page controllers: PSViewController (a page with a parent, a root controller
// and the specifier that opened it), PSListController (a grouped table of specifiers, loaded
// from a specifier file or built in code, whose rows store and read their values and whose
// selections open links, value lists and button actions), PSListItemsController (the choices
// of a value list) and PSRootController (the navigation controller of the settings app).
#pragma once

#include <string>
#include <vector>

#include "platform/preferences/psspecifier.h"
#include "platform/uikit/uitableview.h"
#include "platform/uikit/uiviewcontroller.h"

class PSViewController : public UIViewController {
 public:
  static Class runtimeClass();
  explicit PSViewController(Class cls) : UIViewController(cls) {}

  id parentController() const { return parent_; }
  id rootController() const { return root_; }
  PSSpecifier* specifier() const { return specifier_.get(); }
  // The folder of the bundle the page comes from: the "bundlePath" property of its specifier,
  // else of the nearest parent page that has one; empty when none does.
  std::string bundlePath() const;

 private:
  friend Class PSViewControllerClassInit();
  id parent_ = nullptr;  // not retained
  id root_ = nullptr;    // not retained
  Ref<PSSpecifier> specifier_;
};

class PSListController : public PSViewController {
 public:
  static Class runtimeClass();
  explicit PSListController(Class cls) : PSViewController(cls) {}
  ~PSListController() override;

  // `_specifiers`: the kept specifier list.
  NSArray* specifiersField() const { return specifiers_.get(); }
  void setSpecifiersField(NSArray* specifiers) { specifiers_ = Ref<NSArray>(specifiers); }
  UITableView* table() const { return table_.get(); }

  // The groups of the page as its `specifiers` answer them: a group specifier starts a group;
  // rows before the first group form a group without header.
  struct Group {
    PSSpecifier* header = nullptr;
    std::vector<PSSpecifier*> rows;
  };
  struct Layout {
    Ref<NSArray> specifiers;  // keeps the specifiers alive while the layout is used
    std::vector<Group> groups;
  };
  Layout layout();
  PSSpecifier* specifierAt(long section, long row);

 private:
  friend Class PSListControllerClassInit();
  Ref<NSArray> specifiers_;
  Ref<UITableView> table_;
};

class PSListItemsController : public PSListController {
 public:
  static Class runtimeClass();
  explicit PSListItemsController(Class cls) : PSListController(cls) {}
};

class PSRootController : public UINavigationController {
 public:
  static Class runtimeClass();
  explicit PSRootController(Class cls) : UINavigationController(cls) {}
  const std::string& identifier() const { return identifier_; }

 private:
  friend Class PSRootControllerClassInit();
  std::string identifier_;
};

// A row of a list page: a table cell that knows its specifier, with a switch for switch rows.
class PSTableCell : public UITableViewCell {
 public:
  static Class runtimeClass();
  explicit PSTableCell(Class cls) : UITableViewCell(cls) {}
  PSSpecifier* specifier() const { return specifier_.get(); }
  void setSpecifier(PSSpecifier* specifier) { specifier_ = Ref<PSSpecifier>(specifier); }
  // The switch of a switch row, else nullptr.
  UISwitch* control() const;

 private:
  friend Class PSTableCellClassInit();
  Ref<PSSpecifier> specifier_;
};

namespace ps {

// Reads a specifier file (a property list whose "items" array describes the rows: "cell"
// PSGroupCell, PSSwitchCell, PSLinkListCell with "validValues" and "validTitles", PSLinkCell
// with "detail", PSButtonCell with "action"; "label", "key", "default", "defaults",
// "PostNotification", "footerText" and any other entry become properties). Rows store and read
// their values through `target`'s setPreferenceValue:specifier: and readPreferenceValue:.
// A missing or unreadable file gives no rows; items that cannot be rows are skipped. Every
// problem is added to `problems`; `title` receives the file's "title" when it has one.
Ref<NSMutableArray> loadSpecifierFile(const std::string& path, id target, std::string* title,
                                      std::vector<std::string>* problems);

// Reads and stores a specifier's value in its domain, as the list pages do: the key from the
// "defaults" domain, else the "default" property; storing puts that one key into the domain
// and then posts the "PostNotification" name on the Darwin notify center.
Ref<> readPreferenceValue(PSSpecifier* specifier);
void setPreferenceValue(id value, PSSpecifier* specifier);

}  // namespace ps
