// Headless table views and their cells. A table shows every row of its data source: it asks
// for all cells when it is first laid out or reloaded, keeps them while sections are inserted
// or deleted, and puts cells with a reuse identifier into a reuse queue when they leave.
// Selection, multiple selection, editing mode, editing styles and the section updates with
// their animation values are kept as a table would; a host drives it with the user actions
// (`userTap`, `userCommitDelete`).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/uikit/nsindexpath.h"
#include "platform/uikit/uiview.h"

enum UITableViewStyle : long { UITableViewStylePlain = 0, UITableViewStyleGrouped = 1 };

enum UITableViewCellStyle : long {
  UITableViewCellStyleDefault = 0,
  UITableViewCellStyleValue1 = 1,
  UITableViewCellStyleValue2 = 2,
  UITableViewCellStyleSubtitle = 3,
};

enum UITableViewCellAccessoryType : long {
  UITableViewCellAccessoryNone = 0,
  UITableViewCellAccessoryDisclosureIndicator = 1,
  UITableViewCellAccessoryDetailDisclosureButton = 2,
  UITableViewCellAccessoryCheckmark = 3,
};

enum UITableViewCellSelectionStyle : long {
  UITableViewCellSelectionStyleNone = 0,
  UITableViewCellSelectionStyleBlue = 1,
  UITableViewCellSelectionStyleGray = 2,
};

enum UITableViewCellEditingStyle : long {
  UITableViewCellEditingStyleNone = 0,
  UITableViewCellEditingStyleDelete = 1,
  UITableViewCellEditingStyleInsert = 2,
};

enum UITableViewRowAnimation : long {
  UITableViewRowAnimationFade = 0,
  UITableViewRowAnimationRight = 1,
  UITableViewRowAnimationLeft = 2,
  UITableViewRowAnimationTop = 3,
  UITableViewRowAnimationBottom = 4,
  UITableViewRowAnimationNone = 5,
  UITableViewRowAnimationMiddle = 6,
};

enum UITableViewScrollPosition : long { UITableViewScrollPositionNone = 0 };

class UITableView;

class UITableViewCell : public UIView {
 public:
  static Class runtimeClass();
  explicit UITableViewCell(Class cls) : UIView(cls) {}

  long style() const { return style_; }
  const std::string& reuseIdentifier() const { return reuseIdentifier_; }
  UILabel* textLabel() const { return textLabel_.get(); }
  UILabel* detailTextLabel() const { return detailTextLabel_.get(); }  // nullptr in style 0
  long accessoryType() const { return accessoryType_; }
  void setAccessoryType(long a) { accessoryType_ = a; }
  UIView* accessoryView() const { return accessoryView_.get(); }
  long selectionStyle() const { return selectionStyle_; }
  void setSelectionStyle(long s) { selectionStyle_ = s; }
  bool isSelected() const { return selected_; }
  bool isEditing() const { return editing_; }
  long editingStyle() const { return editingStyle_; }
  bool shouldIndentWhileEditing() const { return indentWhileEditing_; }

  // Set-up shared by every initialiser (labels for the style).
  void setUp(long style, const std::string& reuseIdentifier);

 private:
  friend class UITableView;
  friend Class UITableViewCellClassInit();
  long style_ = UITableViewCellStyleDefault;
  std::string reuseIdentifier_;
  Ref<UILabel> textLabel_;
  Ref<UILabel> detailTextLabel_;
  long accessoryType_ = UITableViewCellAccessoryNone;
  Ref<UIView> accessoryView_;
  long selectionStyle_ = UITableViewCellSelectionStyleBlue;
  bool selected_ = false;
  bool editing_ = false;
  long editingStyle_ = UITableViewCellEditingStyleNone;
  bool indentWhileEditing_ = true;
};

class UITableView : public UIView {
 public:
  static Class runtimeClass();
  explicit UITableView(Class cls) : UIView(cls) {}
  ~UITableView() override;

  struct Update {
    enum Kind { InsertSections, DeleteSections, Reload } kind;
    std::vector<long> sections;
    long animation = 0;
  };

  long style() const { return style_; }
  id dataSource() const { return dataSource_; }
  id delegate() const { return delegate_; }
  double rowHeight() const { return rowHeight_; }
  bool isEditing() const { return editing_; }
  bool allowsSelection() const { return allowsSelection_; }
  bool allowsSelectionDuringEditing() const { return allowsSelectionDuringEditing_; }
  bool allowsMultipleSelection() const { return allowsMultipleSelection_; }

  // Loads the rows when the table has not asked its data source yet.
  void ensureLoaded();
  long sectionCount();
  long rowCount(long section);
  UITableViewCell* cellAt(long section, long row);
  bool isSelected(long section, long row) const;
  // Selected rows in the order they were selected.
  const std::vector<std::pair<long, long>>& selectedRows() const { return selected_; }
  std::string headerTitle(long section);
  std::string footerTitle(long section);
  double heightForRow(long section, long row);
  // The editing style the delegate gives the row (delete by default when the data source
  // commits edits, else none).
  long editingStyleFor(long section, long row);
  // Section updates and reloads in the order they were made.
  const std::vector<Update>& updates() const { return updates_; }
  int reloadCount() const { return reloads_; }
  size_t reusableCells() const;

  // ---- What a user does ----
  // Taps a row: selection, multiple selection and selection during editing as the table
  // allows, with the delegate's select and deselect calls. False (with `why`) for no such row.
  bool userTap(long section, long row, std::string* why);
  // Commits the delete style of a row, as the row's delete control or a swipe does. False
  // (with `why`) when the row offers none.
  bool userCommitDelete(long section, long row, std::string* why);

  // ---- What the runtime methods do ----
  void reloadData();
  void insertSections(const NSIndexSet* sections, long animation);
  void deleteSections(const NSIndexSet* sections, long animation);
  void selectRow(long section, long row);
  void deselectRow(long section, long row, bool animated);
  NSIndexPath* indexPathForCell(const UITableViewCell* cell) const;  // autoreleased or nullptr
  UITableViewCell* dequeue(const std::string& identifier);           // autoreleased or nullptr
  void setEditing(bool editing, bool animated);

 private:
  friend Class UITableViewClassInit();
  bool validPath(long section, long row);
  bool multipleSelection() const;
  void load();
  Ref<UITableViewCell> requestCell(long section, long row);
  void discard(Ref<UITableViewCell> cell);
  void resignWithin(const std::vector<Ref<UITableViewCell>>& cells);
  void applyEditing(UITableViewCell* cell, long section, long row, bool animated);
  void layoutCells();
  void removeSelection(long section, long row);
  void setCellSelected(UITableViewCell* cell, bool selected, bool animated);

  long style_ = UITableViewStylePlain;
  id dataSource_ = nullptr;  // not retained
  id delegate_ = nullptr;    // not retained
  double rowHeight_ = 44;
  bool allowsSelection_ = true;
  bool allowsSelectionDuringEditing_ = false;
  bool allowsMultipleSelection_ = false;
  bool allowsMultipleSelectionDuringEditing_ = false;
  bool editing_ = false;
  bool loaded_ = false;
  bool loading_ = false;
  std::vector<long> counts_;
  std::vector<std::vector<Ref<UITableViewCell>>> cells_;
  std::vector<std::pair<long, long>> selected_;
  std::map<std::string, std::vector<Ref<UITableViewCell>>> reuse_;
  std::vector<Update> updates_;
  int reloads_ = 0;
};
