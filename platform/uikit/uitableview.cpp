/*
 * Builds the whole table at once: load() asks the data source for section and row counts, requests
 * a cell for every row, and layoutCells() stacks them. That happens on first need or first layout,
 * and again on reloadData(). cells_ and counts_ run parallel by section and selected_ holds
 * (section, row) pairs, so section inserts and deletes must adjust all three together. Removed
 * cells with an identifier wait in reuse_ until dequeue() hands them back. Taps and deletes by the
 * user report to the delegate or data source, while selection from code does not.
 */
#include "platform/uikit/uitableview.h"

#include <algorithm>

#include "platform/foundation/mainthread.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uiruntime.h"

namespace {

UITableViewCell* cellOf(id obj) {
  return objc::as<UITableViewCell>(obj);
}
UITableView* tableOf(id obj) {
  return objc::as<UITableView>(obj);
}

// Added above the rows of every section, with or without a title.
constexpr double kSectionHeader = 35;
// Added once for a non-empty header title and once more for a non-empty footer title.
constexpr double kTitleHeight = 20;
constexpr double kMargin = 15;
constexpr double kAccessoryWidth = 33;
// Applied to the number of sections as well as to the rows of each section.
constexpr long kMaxRows = 100000;  // more than any data source here could mean

void logLine(const std::string& text) {
  sys::log("UITableView: " + text);
}

std::string pathText(long section, long row) {
  return "section " + std::to_string(section) + " row " + std::to_string(row);
}

}  // namespace

// ---- UITableViewCell ----

void UITableViewCell::setUp(long style, const std::string& reuseIdentifier) {
  style_ = style;
  reuseIdentifier_ = reuseIdentifier;
  if (!textLabel_) {
    textLabel_ = UILabel::make();
    addSubview(textLabel_.get());
  }
  if (style != UITableViewCellStyleDefault && !detailTextLabel_) {
    detailTextLabel_ = UILabel::make();
    detailTextLabel_->setTextColor(UIColor::named("grayColor"));
    addSubview(detailTextLabel_.get());
  }
  if (frame_.size.width == 0) frame_ = CGRectMake(0, 0, 320, 44);
  // Sent as a message rather than called directly, so a subclass's own layoutSubviews runs.
  objc::send(this, "layoutSubviews");
}

Class UITableViewCellClassInit() {
  Class c = ui::defineClass<UITableViewCell>("UITableViewCell", UIView::runtimeClass());
  objc::addMethod(
      c, "initWithStyle:reuseIdentifier:", +[](id self, SEL, long style, id ident) -> id {
        if (auto* cell = cellOf(self)) cell->setUp(style, ui::text(ident));
        return self;
      });
  objc::addMethod(
      c, "initWithCoder:", +[](id self, SEL, id) -> id {
        if (auto* cell = cellOf(self)) cell->setUp(UITableViewCellStyleDefault, "");
        return self;
      });
  // This initializer and plain init both go through initWithStyle:reuseIdentifier:, so a subclass
  // that overrides only that one is still set up. The frame is applied to the object it returns,
  // which need not be self.
  objc::addMethod(
      c, "initWithFrame:", +[](id self, SEL, CGRect f) -> id {
        id cell = objc::send<id>(self, "initWithStyle:reuseIdentifier:", long{0}, id{nullptr});
        if (auto* v = objc::as<UIView>(cell)) v->setFrame(f);
        return cell;
      });
  objc::addMethod(
      c, "init", +[](id self, SEL) -> id {
        return objc::send<id>(self, "initWithStyle:reuseIdentifier:", long{0}, id{nullptr});
      });
  objc::addMethod(
      c, "style", +[](id self, SEL) -> long { return cellOf(self)->style(); });
  objc::addMethod(
      c, "reuseIdentifier", +[](id self, SEL) -> id {
        auto* cell = cellOf(self);
        // An empty identifier stands for none and is answered as nil; discard() likewise keeps no
        // such cell for reuse.
        return cell->reuseIdentifier().empty() ? nullptr
                                               : ui::autoreleased(str(cell->reuseIdentifier()));
      });
  objc::addMethod(
      c, "textLabel", +[](id self, SEL) -> id { return cellOf(self)->textLabel(); });
  objc::addMethod(
      c, "detailTextLabel", +[](id self, SEL) -> id { return cellOf(self)->detailTextLabel(); });
  objc::addMethod(
      c, "accessoryType", +[](id self, SEL) -> long { return cellOf(self)->accessoryType(); });
  objc::addMethod(
      c, "setAccessoryType:", +[](id self, SEL, long a) { cellOf(self)->setAccessoryType(a); });
  objc::addMethod(
      c, "accessoryView", +[](id self, SEL) -> id { return cellOf(self)->accessoryView(); });
  objc::addMethod(
      c, "setAccessoryView:", +[](id self, SEL, id v) {
        auto* cell = cellOf(self);
        // The old view leaves the cell while accessoryView_ still holds it. Setting the same view
        // again therefore takes it out and puts it back.
        if (cell->accessoryView_) cell->accessoryView_->removeFromSuperview();
        cell->accessoryView_ = Ref<UIView>(objc::as<UIView>(v));
        if (cell->accessoryView_) cell->addSubview(cell->accessoryView_.get());
        objc::send(self, "layoutSubviews");
      });
  objc::addMethod(
      c, "selectionStyle", +[](id self, SEL) -> long { return cellOf(self)->selectionStyle(); });
  objc::addMethod(
      c, "setSelectionStyle:", +[](id self, SEL, long s) { cellOf(self)->setSelectionStyle(s); });
  objc::addMethod(
      c, "isSelected", +[](id self, SEL) -> BOOL { return cellOf(self)->isSelected(); });
  // The short setters forward to the animated ones, so a subclass needs to override only
  // setSelected:animated: or setEditing:animated: to see both forms.
  objc::addMethod(
      c, "setSelected:", +[](id self, SEL, BOOL s) {
        objc::send(self, "setSelected:animated:", s, BOOL{NO});
      });
  objc::addMethod(
      c, "setSelected:animated:", +[](id self, SEL, BOOL s, BOOL) { cellOf(self)->selected_ = s; });
  objc::addMethod(
      c, "isEditing", +[](id self, SEL) -> BOOL { return cellOf(self)->isEditing(); });
  objc::addMethod(
      c, "setEditing:", +[](id self, SEL, BOOL e) {
        objc::send(self, "setEditing:animated:", e, BOOL{NO});
      });
  // Storing the flag matters to the table: applyEditing() compares it with the table's own state
  // to decide whether to send this message.
  objc::addMethod(
      c, "setEditing:animated:", +[](id self, SEL, BOOL e, BOOL) { cellOf(self)->editing_ = e; });
  objc::addMethod(
      c, "editingStyle", +[](id self, SEL) -> long { return cellOf(self)->editingStyle(); });
  objc::addMethod(
      c, "shouldIndentWhileEditing",
      +[](id self, SEL) -> BOOL { return cellOf(self)->shouldIndentWhileEditing(); });
  objc::addMethod(
      c, "setShouldIndentWhileEditing:", +[](id self, SEL, BOOL b) {
        cellOf(self)->indentWhileEditing_ = b;
      });
  // A cell taken from the reuse queue starts unselected and out of editing; its texts,
  // accessory, alignment and styles stay as its previous row left them.
  objc::addMethod(
      c, "prepareForReuse", +[](id self, SEL) {
        auto* cell = cellOf(self);
        // The fields are written directly, so no setter override runs here. When the cell comes
        // back as a row's answer, requestCell() sends the setters only if that row is selected or
        // the table is editing.
        cell->selected_ = false;
        cell->editing_ = false;
      });
  objc::addMethod(
      c, "layoutSubviews", +[](id self, SEL) {
        auto* cell = cellOf(self);
        double w = cell->frame().size.width;
        double h = cell->frame().size.height;
        // Tracks the right edge left for the detail label. In a cell 320 wide and 44 high, it
        // starts at 305; an accessory view of 50 by 30 goes to x 255, y 7, and the edge moves to
        // 240. A built-in accessory type instead moves it to 272. An accessory view takes
        // precedence over the type.
        double right = w - kMargin;
        if (cell->accessoryView_) {
          CGSize s = cell->accessoryView_->frame().size;
          cell->accessoryView_->setFrame(
              CGRectMake(right - s.width, (h - s.height) / 2, s.width, s.height));
          right -= s.width + kMargin;
        } else if (cell->accessoryType_ != UITableViewCellAccessoryNone) {
          right -= kAccessoryWidth;
        }
        if (cell->textLabel_) {
          CGSize s = cell->textLabel_->textSize();
          cell->textLabel_->setFrame(CGRectMake(kMargin, (h - s.height) / 2, s.width, s.height));
        }
        if (cell->detailTextLabel_) {
          CGSize s = cell->detailTextLabel_->textSize();
          cell->detailTextLabel_->setFrame(
              CGRectMake(right - s.width, (h - s.height) / 2, s.width, s.height));
        }
      });
  return c;
}

Class UITableViewCell::runtimeClass() {
  static Class cls = UITableViewCellClassInit();
  return cls;
}

// ---- UITableView ----

UITableView::~UITableView() {
  for (auto& section : cells_) {
    for (auto& cell : section) {
      if (cell) cell->superview_ = nullptr;
    }
  }
}

// Each mode has its own switch, so entering or leaving editing can change how the next selection
// treats the rows already selected.
bool UITableView::multipleSelection() const {
  return editing_ ? allowsMultipleSelectionDuringEditing_ : allowsMultipleSelection_;
}

// The loading_ check stops recursion: a data source that asks the table for its counts while
// load() is querying it gets the state built so far instead of starting a second load.
void UITableView::ensureLoaded() {
  if (!loaded_ && !loading_) load();
}

// Answers what the table has loaded, not what the data source would say now. The two can differ
// until the next reload or section update.
long UITableView::sectionCount() {
  ensureLoaded();
  return static_cast<long>(cells_.size());
}

long UITableView::rowCount(long section) {
  ensureLoaded();
  if (section < 0 || section >= static_cast<long>(cells_.size())) return 0;
  return static_cast<long>(cells_[section].size());
}

// Does not trigger a load, so before the first one it answers null for every path. Callers that
// need the cells, such as userTap(), call ensureLoaded() first.
UITableViewCell* UITableView::cellAt(long section, long row) {
  if (section < 0 || section >= static_cast<long>(cells_.size())) return nullptr;
  if (row < 0 || row >= static_cast<long>(cells_[section].size())) return nullptr;
  return cells_[section][row].get();
}

bool UITableView::isSelected(long section, long row) const {
  return std::find(selected_.begin(), selected_.end(), std::pair(section, row)) != selected_.end();
}

std::string UITableView::headerTitle(long section) {
  return ui::text(
      ui::ask<id>(dataSource_, "tableView:titleForHeaderInSection:", static_cast<id>(this), section)
          .value_or(nullptr));
}

std::string UITableView::footerTitle(long section) {
  return ui::text(
      ui::ask<id>(dataSource_, "tableView:titleForFooterInSection:", static_cast<id>(this), section)
          .value_or(nullptr));
}

// The delegate's answer wins over rowHeight_ and is asked for again on each layout. Note that
// NSIndexPath::forRow() takes the row first, the reverse of the order used by the methods here.
double UITableView::heightForRow(long section, long row) {
  objc::AutoreleasePool pool;
  return ui::ask<double>(delegate_, "tableView:heightForRowAtIndexPath:", static_cast<id>(this),
                         static_cast<id>(NSIndexPath::forRow(row, section)))
      .value_or(rowHeight_);
}

// The delegate's answer decides if there is one. Otherwise a row offers delete exactly when the
// data source can commit an edit.
long UITableView::editingStyleFor(long section, long row) {
  objc::AutoreleasePool pool;
  auto style =
      ui::ask<long>(delegate_, "tableView:editingStyleForRowAtIndexPath:", static_cast<id>(this),
                    static_cast<id>(NSIndexPath::forRow(row, section)));
  if (style) return *style;
  return objc::respondsTo(dataSource_, objc::sel("tableView:commitEditingStyle:forRowAtIndexPath:"))
             ? UITableViewCellEditingStyleDelete
             : UITableViewCellEditingStyleNone;
}

size_t UITableView::reusableCells() const {
  size_t n = 0;
  for (const auto& [ident, cells] : reuse_) n += cells.size();
  return n;
}

// While a load is running, counts_ is consulted rather than cells_, since the counts are filled in
// before the first cell is requested. This lets a data source select a row from within its cell
// callback.
bool UITableView::validPath(long section, long row) {
  if (loaded_ || loading_) {
    return section >= 0 && section < static_cast<long>(counts_.size()) && row >= 0 &&
           row < counts_[section];
  }
  // Not loaded yet: the data source's counts decide.
  long sections = ui::ask<long>(dataSource_, "numberOfSectionsInTableView:", static_cast<id>(this))
                      .value_or(dataSource_ ? 1 : 0);
  if (section < 0 || section >= sections || row < 0) return false;
  long rows =
      ui::ask<long>(dataSource_, "tableView:numberOfRowsInSection:", static_cast<id>(this), section)
          .value_or(0);
  return row < rows;
}

void UITableView::setCellSelected(UITableViewCell* cell, bool selected, bool animated) {
  if (!cell) return;
  // An override of the setter may make the table let go of the cell, so it is held for the length
  // of the call.
  Ref<UITableViewCell> keep(cell);
  objc::send(cell, "setSelected:animated:", BOOL{selected}, BOOL{animated});
}

void UITableView::applyEditing(UITableViewCell* cell, long section, long row, bool animated) {
  // The style is refreshed even when the editing state matches, because it belongs to the row and
  // a reused cell may carry that of another row.
  cell->editingStyle_ = editingStyleFor(section, row);
  if (cell->editing_ != editing_) {
    objc::send(cell, "setEditing:animated:", BOOL{editing_}, BOOL{animated});
  }
}

// Gets one cell from the data source and brings it in line with the table: subview, editing state,
// then selection. The Ref takes hold of the answer before the pool drains, which matters for a
// dequeued cell because dequeue() returns it autoreleased.
Ref<UITableViewCell> UITableView::requestCell(long section, long row) {
  objc::AutoreleasePool pool;
  id answer = ui::ask<id>(dataSource_, "tableView:cellForRowAtIndexPath:", static_cast<id>(this),
                          static_cast<id>(NSIndexPath::forRow(row, section)))
                  .value_or(nullptr);
  Ref<UITableViewCell> cell(cellOf(answer));
  // A plain cell fills the gap, so the row keeps its place and its index in cells_. adopt() takes
  // over the reference that release() gives up.
  if (!cell) {
    logLine("the data source gave no cell for " + pathText(section, row));
    cell = Ref<UITableViewCell>::adopt(
        cellOf(ui::allocInit(UITableViewCell::runtimeClass()).release()));
  }
  addSubview(cell.get());
  applyEditing(cell.get(), section, row, false);
  // Checked only after the data source has answered, so a row it selected during the callback is
  // included. The comparison works both ways: a cell that arrives selected for an unselected row
  // is switched off.
  bool selected = isSelected(section, row);
  if (selected != cell->isSelected()) setCellSelected(cell.get(), selected, false);
  return cell;
}

void UITableView::load() {
  // Data source callbacks may release the table, so it holds itself until the load is finished.
  Ref<UITableView> keep(this);
  loading_ = true;
  long sections = 0;
  if (dataSource_) {
    sections = ui::ask<long>(dataSource_, "numberOfSectionsInTableView:", static_cast<id>(this))
                   .value_or(1);
  }
  sections = std::clamp(sections, 0L, kMaxRows);
  counts_.assign(static_cast<size_t>(sections), 0);
  // All counts are collected before any cell is requested, so that validPath() can judge any row
  // during the cell callbacks.
  for (long s = 0; s < sections; ++s) {
    long rows =
        ui::ask<long>(dataSource_, "tableView:numberOfRowsInSection:", static_cast<id>(this), s)
            .value_or(0);
    counts_[s] = std::clamp(rows, 0L, kMaxRows);
  }
  // Selections made before the load are kept if their row exists. The section test must come
  // first, since it guards the index into counts_.
  std::erase_if(selected_, [&](const std::pair<long, long>& p) {
    return p.first >= sections || p.second >= counts_[p.first];
  });
  cells_.assign(static_cast<size_t>(sections), {});
  for (long s = 0; s < sections; ++s) {
    cells_[s].resize(static_cast<size_t>(counts_[s]));
    for (long r = 0; r < counts_[s]; ++r) cells_[s][r] = requestCell(s, r);
  }
  loading_ = false;
  loaded_ = true;
  layoutCells();
}

// Takes the reference by value, so the cell survives leaving its superview. Without an identifier
// it is not queued and this reference simply ends.
void UITableView::discard(Ref<UITableViewCell> cell) {
  if (!cell) return;
  cell->removeFromSuperview();
  if (!cell->reuseIdentifier().empty()) reuse_[cell->reuseIdentifier()].push_back(cell);
}

void UITableView::resignWithin(const std::vector<Ref<UITableViewCell>>& cells) {
  for (const auto& cell : cells) {
    if (cell) uikit::resignFirstResponderWithin(cell.get());
  }
}

void UITableView::reloadData() {
  Ref<UITableView> keep(this);
  // Focus is given up while the cells are still in cells_, so code that runs in response can still
  // find a cell's row through indexPathForCell().
  for (const auto& section : cells_) resignWithin(section);
  // The cells are moved out before being discarded, so the table never lists a cell that is
  // already in the reuse queue. They are queued before load() runs, which lets the data source
  // dequeue them for the new rows.
  auto old = std::move(cells_);
  cells_.clear();
  for (auto& section : old) {
    for (auto& cell : section) discard(cell);
  }
  selected_.clear();
  loaded_ = false;
  ++reloads_;
  // Recorded ahead of load(), so this entry comes before any update the data source makes while
  // answering.
  updates_.push_back({Update::Reload, {}, 0});
  load();
}

// Inserts sections at the positions they will have afterwards. The data source must already report
// the new total; if it does not, the table logs the mismatch and reloads, which also clears the
// selection. The request is recorded in updates_ in either case, followed by a Reload entry when
// it falls back.
void UITableView::insertSections(const NSIndexSet* set, long animation) {
  if (!set) return;
  std::vector<long> sections(set->indexes().begin(), set->indexes().end());
  updates_.push_back({Update::InsertSections, sections, animation});
  if (!loaded_) return;  // everything is asked for when the table first loads
  Ref<UITableView> keep(this);
  long now =
      ui::ask<long>(dataSource_, "numberOfSectionsInTableView:", static_cast<id>(this)).value_or(1);
  long expected = static_cast<long>(cells_.size() + sections.size());
  // The indexes are distinct and ascending, so checking the last one is enough to keep each
  // insertion at or before the current end.
  if (now != expected || (!sections.empty() && sections.back() >= now)) {
    logLine("invalid update: inserting " + std::to_string(sections.size()) + " section(s) into " +
            std::to_string(cells_.size()) + " leaves " + std::to_string(expected) +
            ", but the data source has " + std::to_string(now) + "; reloading");
    reloadData();
    return;
  }
  // Ascending order makes each index right when its turn comes. Inserting 1 and 3 into sections A,
  // B, C gives A, new, B, new, C, and a selection in C moves from section 2 to 3 and then to 4.
  for (long idx : sections) {
    cells_.insert(cells_.begin() + idx, std::vector<Ref<UITableViewCell>>{});
    counts_.insert(counts_.begin() + idx, 0);
    for (auto& p : selected_) {
      if (p.first >= idx) ++p.first;
    }
  }
  // Rows are requested only after all insertions, so the section numbers passed to the data source
  // are the final ones.
  for (long idx : sections) {
    long rows =
        ui::ask<long>(dataSource_, "tableView:numberOfRowsInSection:", static_cast<id>(this), idx)
            .value_or(0);
    counts_[idx] = std::clamp(rows, 0L, kMaxRows);
    cells_[idx].resize(static_cast<size_t>(counts_[idx]));
    for (long r = 0; r < counts_[idx]; ++r) cells_[idx][r] = requestCell(idx, r);
  }
  layoutCells();
}

// Removes sections by their old positions, with the same check of the data source's new total and
// the same fallback to a reload as insertSections().
void UITableView::deleteSections(const NSIndexSet* set, long animation) {
  if (!set) return;
  std::vector<long> sections(set->indexes().begin(), set->indexes().end());
  updates_.push_back({Update::DeleteSections, sections, animation});
  if (!loaded_) return;
  Ref<UITableView> keep(this);
  long now =
      ui::ask<long>(dataSource_, "numberOfSectionsInTableView:", static_cast<id>(this)).value_or(1);
  long expected = static_cast<long>(cells_.size()) - static_cast<long>(sections.size());
  if (now != expected ||
      (!sections.empty() && sections.back() >= static_cast<long>(cells_.size()))) {
    logLine("invalid update: deleting " + std::to_string(sections.size()) + " section(s) of " +
            std::to_string(cells_.size()) + " leaves " + std::to_string(expected) +
            ", but the data source has " + std::to_string(now) + "; reloading");
    reloadData();
    return;
  }
  // Done for all doomed sections before any is erased, while the indexes still match cells_.
  for (long idx : sections) resignWithin(cells_[idx]);
  // Working from the back keeps the smaller indexes valid. Deleting 1 and 3 of five sections moves
  // a selection in section 4 to 3 and then to 2, and one in section 2 to 1.
  for (auto it = sections.rbegin(); it != sections.rend(); ++it) {
    long idx = *it;
    auto removed = std::move(cells_[idx]);
    cells_.erase(cells_.begin() + idx);
    counts_.erase(counts_.begin() + idx);
    for (auto& cell : removed) discard(cell);
    std::erase_if(selected_, [&](const std::pair<long, long>& p) { return p.first == idx; });
    for (auto& p : selected_) {
      if (p.first > idx) --p.first;
    }
  }
  layoutCells();
}

void UITableView::removeSelection(long section, long row) {
  std::erase(selected_, std::pair(section, row));
}

// Selection from code, which never tells the delegate. Before the first load only the pair is
// recorded; there is no cell yet, and requestCell() marks it when it arrives.
void UITableView::selectRow(long section, long row) {
  if (!validPath(section, row)) return;
  if (!multipleSelection()) {
    // A copy is walked because removeSelection() erases from selected_ inside the loop.
    auto others = selected_;
    for (const auto& p : others) {
      if (p == std::pair(section, row)) continue;
      removeSelection(p.first, p.second);
      if (UITableViewCell* c = cellAt(p.first, p.second); c && c->isSelected()) {
        setCellSelected(c, false, false);
      }
    }
  }
  if (!isSelected(section, row)) selected_.emplace_back(section, row);
  if (UITableViewCell* c = cellAt(section, row); c && !c->isSelected())
    setCellSelected(c, true, false);
}

void UITableView::deselectRow(long section, long row, bool animated) {
  if (!isSelected(section, row)) return;
  removeSelection(section, row);
  if (UITableViewCell* c = cellAt(section, row)) setCellSelected(c, false, animated);
}

// Cells do not store their position, so the table searches for the same object; the cost grows
// with the number of rows.
NSIndexPath* UITableView::indexPathForCell(const UITableViewCell* cell) const {
  if (!cell) return nullptr;
  for (size_t s = 0; s < cells_.size(); ++s) {
    for (size_t r = 0; r < cells_[s].size(); ++r) {
      if (cells_[s][r].get() == cell) {
        return NSIndexPath::forRow(static_cast<long>(r), static_cast<long>(s));
      }
    }
  }
  return nullptr;
}

// Hands out the most recently queued cell. It leaves the queue before prepareForReuse is sent, so
// an override that dequeues again cannot receive the same cell.
UITableViewCell* UITableView::dequeue(const std::string& identifier) {
  auto it = reuse_.find(identifier);
  if (it == reuse_.end() || it->second.empty()) return nullptr;
  Ref<UITableViewCell> cell = it->second.back();
  it->second.pop_back();
  objc::send(cell.get(), "prepareForReuse");
  return ui::autoreleased(std::move(cell));
}

void UITableView::setEditing(bool editing, bool animated) {
  // Must be set first, because applyEditing() compares each cell with it. The selection is left as
  // it is.
  editing_ = editing;
  for (size_t s = 0; s < cells_.size(); ++s) {
    for (size_t r = 0; r < cells_[s].size(); ++r) {
      if (cells_[s][r])
        applyEditing(cells_[s][r].get(), static_cast<long>(s), static_cast<long>(r), animated);
    }
  }
}

// Stacks sections from the top. For a first section with a header title, two rows of 44 and no
// footer title, the rows start at 55 and 99 and end at 143; the next section's first row, without
// a title, starts at 178.
void UITableView::layoutCells() {
  double width = frame_.size.width;
  double y = 0;
  for (size_t s = 0; s < cells_.size(); ++s) {
    y += kSectionHeader;
    if (!headerTitle(static_cast<long>(s)).empty()) y += kTitleHeight;
    for (size_t r = 0; r < cells_[s].size(); ++r) {
      double h = heightForRow(static_cast<long>(s), static_cast<long>(r));
      if (cells_[s][r]) cells_[s][r]->setFrame(CGRectMake(0, y, width, h));
      y += h;
    }
    if (!footerTitle(static_cast<long>(s)).empty()) y += kTitleHeight;
  }
}

// The result says whether the row exists, not whether anything was selected: a tap on a row that
// may not be selected answers true and changes nothing.
bool UITableView::userTap(long section, long row, std::string* why) {
  KLV_ASSERT_MAIN_THREAD();
  ensureLoaded();
  if (!cellAt(section, row)) {
    if (why) *why = "there is no " + pathText(section, row);
    return false;
  }
  bool allowed = editing_ ? allowsSelectionDuringEditing_ : allowsSelection_;
  if (!allowed) return true;  // the row does not react
  Ref<UITableView> keep(this);
  objc::AutoreleasePool pool;
  id path = NSIndexPath::forRow(row, section);
  // With multiple selection, a tap on a selected row turns it off. With single selection, such a
  // tap leaves it selected and sends didSelect again.
  if (multipleSelection() && isSelected(section, row)) {
    removeSelection(section, row);
    setCellSelected(cellAt(section, row), false, false);
    ui::tell(delegate_, "tableView:didDeselectRowAtIndexPath:", static_cast<id>(this), path);
    return true;
  }
  if (!multipleSelection()) {
    // Copied because both this loop and the delegate's callback may change selected_.
    auto others = selected_;
    for (const auto& p : others) {
      if (p == std::pair(section, row)) continue;
      removeSelection(p.first, p.second);
      setCellSelected(cellAt(p.first, p.second), false, false);
      ui::tell(delegate_, "tableView:didDeselectRowAtIndexPath:", static_cast<id>(this),
               static_cast<id>(NSIndexPath::forRow(p.second, p.first)));
    }
  }
  if (!isSelected(section, row)) selected_.emplace_back(section, row);
  // Looked up only now, since a didDeselect callback may have reloaded the table and replaced its
  // cells.
  UITableViewCell* cell = cellAt(section, row);
  if (cell && !cell->isSelected()) setCellSelected(cell, true, false);
  ui::tell(delegate_, "tableView:didSelectRowAtIndexPath:", static_cast<id>(this), path);
  return true;
}

// Asks the data source to commit the deletion and removes nothing itself; the cells change when a
// reload or section update follows.
bool UITableView::userCommitDelete(long section, long row, std::string* why) {
  KLV_ASSERT_MAIN_THREAD();
  ensureLoaded();
  if (!cellAt(section, row)) {
    if (why) *why = "there is no " + pathText(section, row);
    return false;
  }
  if (editingStyleFor(section, row) != UITableViewCellEditingStyleDelete) {
    if (why) *why = pathText(section, row) + " offers no delete";
    return false;
  }
  Ref<UITableView> keep(this);
  objc::AutoreleasePool pool;
  // Fails when the delegate offers delete for the row but the data source has no commit method.
  if (!ui::tell(dataSource_, "tableView:commitEditingStyle:forRowAtIndexPath:",
                static_cast<id>(this), long{UITableViewCellEditingStyleDelete},
                static_cast<id>(NSIndexPath::forRow(row, section)))) {
    if (why) *why = "the table's data source does not commit edits";
    return false;
  }
  return true;
}

Class UITableViewClassInit() {
  Class c = ui::defineClass<UITableView>("UITableView", UIView::runtimeClass());
  objc::addMethod(
      c, "initWithFrame:style:", +[](id self, SEL, CGRect f, long style) -> id {
        auto* t = tableOf(self);
        t->frame_ = f;
        t->style_ = style;
        return self;
      });
  objc::addMethod(
      c, "initWithFrame:", +[](id self, SEL, CGRect f) -> id {
        return objc::send<id>(self, "initWithFrame:style:", f, long{UITableViewStylePlain});
      });
  objc::addMethod(
      c, "style", +[](id self, SEL) -> long { return tableOf(self)->style_; });
  objc::addMethod(
      c, "dataSource", +[](id self, SEL) -> id { return tableOf(self)->dataSource_; });
  // Only stores the pointer. A table that is already loaded keeps its cells until reloadData().
  objc::addMethod(
      c, "setDataSource:", +[](id self, SEL, id ds) { tableOf(self)->dataSource_ = ds; });
  objc::addMethod(
      c, "delegate", +[](id self, SEL) -> id { return tableOf(self)->delegate_; });
  objc::addMethod(
      c, "setDelegate:", +[](id self, SEL, id d) { tableOf(self)->delegate_ = d; });
  objc::addMethod(
      c, "rowHeight", +[](id self, SEL) -> double { return tableOf(self)->rowHeight_; });
  // Takes effect at the next layout, and only for rows whose height the delegate does not give.
  objc::addMethod(
      c, "setRowHeight:", +[](id self, SEL, double h) { tableOf(self)->rowHeight_ = h; });
  objc::addMethod(
      c, "allowsSelection", +[](id self, SEL) -> BOOL { return tableOf(self)->allowsSelection_; });
  objc::addMethod(
      c, "setAllowsSelection:", +[](id self, SEL, BOOL b) { tableOf(self)->allowsSelection_ = b; });
  objc::addMethod(
      c, "allowsSelectionDuringEditing",
      +[](id self, SEL) -> BOOL { return tableOf(self)->allowsSelectionDuringEditing_; });
  objc::addMethod(
      c, "setAllowsSelectionDuringEditing:", +[](id self, SEL, BOOL b) {
        tableOf(self)->allowsSelectionDuringEditing_ = b;
      });
  objc::addMethod(
      c, "allowsMultipleSelection",
      +[](id self, SEL) -> BOOL { return tableOf(self)->allowsMultipleSelection_; });
  objc::addMethod(
      c, "setAllowsMultipleSelection:", +[](id self, SEL, BOOL b) {
        tableOf(self)->allowsMultipleSelection_ = b;
      });
  objc::addMethod(
      c, "allowsMultipleSelectionDuringEditing",
      +[](id self, SEL) -> BOOL { return tableOf(self)->allowsMultipleSelectionDuringEditing_; });
  objc::addMethod(
      c, "setAllowsMultipleSelectionDuringEditing:", +[](id self, SEL, BOOL b) {
        tableOf(self)->allowsMultipleSelectionDuringEditing_ = b;
      });
  objc::addMethod(
      c, "isEditing", +[](id self, SEL) -> BOOL { return tableOf(self)->editing_; });
  objc::addMethod(
      c, "setEditing:", +[](id self, SEL, BOOL e) { tableOf(self)->setEditing(e, false); });
  objc::addMethod(
      c, "setEditing:animated:", +[](id self, SEL, BOOL e, BOOL a) {
        tableOf(self)->setEditing(e, a);
      });
  objc::addMethod(
      c, "reloadData", +[](id self, SEL) { tableOf(self)->reloadData(); });
  objc::addMethod(
      c, "numberOfSections", +[](id self, SEL) -> long { return tableOf(self)->sectionCount(); });
  objc::addMethod(
      c, "numberOfRowsInSection:", +[](id self, SEL, long s) -> long {
        return tableOf(self)->rowCount(s);
      });
  objc::addMethod(
      c, "cellForRowAtIndexPath:", +[](id self, SEL, id path) -> id {
        return tableOf(self)->cellAt(indexPathSection(path), indexPathRow(path));
      });
  // Answers every loaded cell in row order, whatever its position, and an empty array before the
  // first load.
  objc::addMethod(
      c, "visibleCells", +[](id self, SEL) -> id {
        std::vector<Ref<>> items;
        for (const auto& section : tableOf(self)->cells_) {
          for (const auto& cell : section) items.emplace_back(cell.get());
        }
        return ui::autoreleased(NSArray::make(std::move(items)));
      });
  objc::addMethod(
      c, "indexPathForCell:", +[](id self, SEL, id cell) -> id {
        return tableOf(self)->indexPathForCell(cellOf(cell));
      });
  objc::addMethod(
      c, "dequeueReusableCellWithIdentifier:", +[](id self, SEL, id ident) -> id {
        return tableOf(self)->dequeue(ui::text(ident));
      });
  objc::addMethod(
      c, "selectRowAtIndexPath:animated:scrollPosition:", +[](id self, SEL, id path, BOOL, long) {
        if (path) tableOf(self)->selectRow(indexPathSection(path), indexPathRow(path));
      });
  objc::addMethod(
      c, "deselectRowAtIndexPath:animated:", +[](id self, SEL, id path, BOOL animated) {
        if (path) tableOf(self)->deselectRow(indexPathSection(path), indexPathRow(path), animated);
      });
  // Pairs are stored in the order they were selected, so with several this is the one selected
  // earliest. With none, both this and the plural form answer nil.
  objc::addMethod(
      c, "indexPathForSelectedRow", +[](id self, SEL) -> id {
        const auto& sel = tableOf(self)->selected_;
        return sel.empty()
                   ? nullptr
                   : static_cast<id>(NSIndexPath::forRow(sel.front().second, sel.front().first));
      });
  objc::addMethod(
      c, "indexPathsForSelectedRows", +[](id self, SEL) -> id {
        const auto& sel = tableOf(self)->selected_;
        if (sel.empty()) return nullptr;
        std::vector<Ref<>> items;
        for (const auto& p : sel) items.push_back(NSIndexPath::make(p.second, p.first));
        return ui::autoreleased(NSArray::make(std::move(items)));
      });
  objc::addMethod(
      c, "insertSections:withRowAnimation:", +[](id self, SEL, id set, long animation) {
        tableOf(self)->insertSections(objc::as<NSIndexSet>(set), animation);
      });
  objc::addMethod(
      c, "deleteSections:withRowAnimation:", +[](id self, SEL, id set, long animation) {
        tableOf(self)->deleteSections(objc::as<NSIndexSet>(set), animation);
      });
  // The first layout performs the load, which ends by placing the cells itself. A layout arriving
  // during a load is ignored, because the cells are incomplete and will be placed at its end.
  objc::addMethod(
      c, "layoutSubviews", +[](id self, SEL) {
        auto* t = tableOf(self);
        if (t->loading_) return;
        if (!t->loaded_) {
          t->load();
        } else {
          t->layoutCells();
        }
      });
  return c;
}

Class UITableView::runtimeClass() {
  static Class cls = UITableViewClassInit();
  return cls;
}

// Registers both classes during static initialization instead of on first use. Each definition
// asks UIView for its class first, so the superclass exists whatever the order in which source
// files are initialized.
[[maybe_unused]] static const Class kCellRegistered = UITableViewCell::runtimeClass();
[[maybe_unused]] static const Class kTableRegistered = UITableView::runtimeClass();
