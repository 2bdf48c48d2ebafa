#include "desktop/page_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "common/counterparts.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/runloop.h"
#include "platform/preferences/pscontrollers.h"
#include "platform/uikit/uibars.h"
#include "platform/uikit/uipickerview.h"
#include "platform/uikit/uitableview.h"
#include "platform/uikit/uiview.h"
#include "platform/uikit/uiviewcontroller.h"

namespace desktop {

namespace {

constexpr const char* kKey = "kelvane-key";

// What one cell of the page shows.
struct Cell {
  std::string caption;
  std::string value;
  bool hasValue = false;
  long accessory = UITableViewCellAccessoryNone;
  bool hasSwitch = false;
  bool switchOn = false;
  bool deletable = false;
};

Cell cellAt(UITableView* table, long s, long r) {
  Cell c;
  UITableViewCell* cell = table->cellAt(s, r);
  if (!cell) return c;
  if (cell->textLabel() && cell->textLabel()->text()) c.caption = cell->textLabel()->text()->str();
  if (cell->detailTextLabel() && cell->detailTextLabel()->text()) {
    c.value = cell->detailTextLabel()->text()->str();
    c.hasValue = !c.value.empty();
  }
  c.accessory = cell->accessoryType();
  if (auto* sw = objc::as<UISwitch>(cell->accessoryView())) {
    c.hasSwitch = true;
    c.switchOn = sw->isOn();
  }
  c.deletable =
      table->isEditing() && table->editingStyleFor(s, r) == UITableViewCellEditingStyleDelete;
  return c;
}

std::string rowWords(long s, long r) {
  return std::to_string(s) + " " + std::to_string(r);
}

// The callbacks carry the view and the command to run in a block freed with the widget.
struct Action {
  PageView* view;
  std::string line;
};

void freeAction(gpointer data, GClosure*) {
  delete static_cast<Action*>(data);
}

template <typename Callback>
void connectAction(GtkWidget* widget, const char* signal, Callback callback, PageView* view,
                   std::string line) {
  g_signal_connect_data(widget, signal, G_CALLBACK(callback), new Action{view, std::move(line)},
                        freeAction, GConnectFlags(0));
}

// The row's own action `row.activate`: list rows and check marks have no accessible action in
// GTK 4.8, so screen readers and test drivers choose a row through this one.
void addRowAction(GtkWidget* row) {
  GSimpleActionGroup* group = g_simple_action_group_new();
  GSimpleAction* activate = g_simple_action_new("activate", nullptr);
  g_signal_connect_object(activate, "activate",
                          G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer w) {
                            gtk_widget_activate(GTK_WIDGET(w));
                          }),
                          row, GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(activate));
  gtk_widget_insert_action_group(row, "row", G_ACTION_GROUP(group));
  g_object_unref(activate);
  g_object_unref(group);
}

GtkWidget* wrappedLabel(const std::string& text, const char* style) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_widget_add_css_class(label, style);
  return label;
}

// The names of a picker's wheels: the bundle's pickers are hour and minute choosers.
std::string wheelName(long wheel, long wheels) {
  if (wheels == 2) return wheel == 0 ? "Hour" : "Minute";
  return "Value " + std::to_string(wheel + 1);
}

}  // namespace

PageView::PageView(prefs_host::Host& host) : host_(host) {
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* header = adw_header_bar_new();
  title_ = adw_window_title_new("", "");
  adw_header_bar_set_title_widget(ADW_HEADER_BAR(header), title_);
  back_ = gtk_button_new_from_icon_name("go-previous-symbolic");
  gtk_widget_set_tooltip_text(back_, "Back");
  gtk_accessible_update_property(GTK_ACCESSIBLE(back_), GTK_ACCESSIBLE_PROPERTY_LABEL, "Back", -1);
  connectAction(
      back_, "clicked", +[](GtkButton* b, Action* a) { a->view->runFrom(GTK_WIDGET(b), a->line); },
      this, "back");
  adw_header_bar_pack_start(ADW_HEADER_BAR(header), back_);
  button_ = gtk_button_new_with_label("");
  connectAction(
      button_, "clicked",
      +[](GtkButton* b, Action* a) { a->view->runFrom(GTK_WIDGET(b), a->line); }, this, "button");
  adw_header_bar_pack_end(ADW_HEADER_BAR(header), button_);
  gtk_box_append(GTK_BOX(root_), header);

  toasts_ = adw_toast_overlay_new();
  gtk_widget_set_vexpand(toasts_, TRUE);
  scroller_ = gtk_scrolled_window_new();
  // Phone screens are narrow: the page wraps, it never scrolls sideways.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER,
                                 GTK_POLICY_AUTOMATIC);
  GtkWidget* clamp = adw_clamp_new();
  adw_clamp_set_maximum_size(ADW_CLAMP(clamp), 640);
  adw_clamp_set_tightening_threshold(ADW_CLAMP(clamp), 480);
  content_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
  gtk_widget_set_margin_top(content_, 18);
  gtk_widget_set_margin_bottom(content_, 18);
  gtk_widget_set_margin_start(content_, 12);
  gtk_widget_set_margin_end(content_, 12);
  adw_clamp_set_child(ADW_CLAMP(clamp), content_);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller_), clamp);
  adw_toast_overlay_set_child(ADW_TOAST_OVERLAY(toasts_), scroller_);
  gtk_box_append(GTK_BOX(root_), toasts_);
}

void PageView::setTopWidget(GtkWidget* widget) {
  if (top_) g_object_unref(top_);
  top_ = widget ? GTK_WIDGET(g_object_ref_sink(widget)) : nullptr;
  redraw();
}

void PageView::remember(GtkWidget* widget, const std::string& key) {
  g_object_set_data_full(G_OBJECT(widget), kKey, g_strdup(key.c_str()), g_free);
}

// A control used by touch or pointer takes the focus, so that the keyboard goes on from it
// after the page is drawn again.
void PageView::runFrom(GtkWidget* widget, const std::string& line) {
  gtk_widget_grab_focus(widget);
  run(line);
}

void PageView::run(const std::string& line) {
  std::string error;
  auto command = prefs_host::parseLine(line, 1, &error);
  if (!command) return;
  // A change from outside that has not been heard yet is read after the command.
  if (domainBytes() != seenDomain_) reloadPending_ = true;
  std::string message;
  if (host_.run(*command, &message) == prefs_host::Host::Outcome::Error) {
    adw_toast_overlay_add_toast(ADW_TOAST_OVERLAY(toasts_), adw_toast_new(message.c_str()));
  }
  // What the command stored is drawn from the bundle's own objects; the file monitor's
  // report of that write is then nothing new.
  seenDomain_ = domainBytes();
  if (reloadPending_ && !prefs_host::openPicker()) reload();
  scheduleRedraw();
}

void PageView::setDomainFile(std::string path) {
  domainFile_ = std::move(path);
  seenDomain_ = domainBytes();
}

std::string PageView::domainBytes() const {
  if (domainFile_.empty()) return {};
  std::ifstream in(domainFile_, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void PageView::scheduleRedraw() {
  if (redrawQueued_) return;
  redrawQueued_ = true;
  // After the signal that ran the command has returned: the widget it came from is replaced.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer self) {
        auto* view = static_cast<PageView*>(self);
        view->redrawQueued_ = false;
        view->redraw();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// The bundle's delayed work (a perform after a delay) runs when it is due, with no polling.
void PageView::settleLater() {
  if (settleTimer_) g_source_remove(settleTimer_);
  settleTimer_ = 0;
  const double due = RunLoop::main()->nextDue();
  if (due > 1e17) return;
  // At most a day at a time: a timeout holds milliseconds in 32 bits.
  const double wait = std::clamp(due - clk::now(), 0.0, 86400.0);
  settleTimer_ = g_timeout_add(
      static_cast<guint>(std::ceil(wait * 1000)),
      +[](gpointer self) {
        auto* view = static_cast<PageView*>(self);
        view->settleTimer_ = 0;
        RunLoop::main()->settle();
        view->redraw();
        return G_SOURCE_REMOVE;
      },
      this);
}

// Drawing the page again for nothing would replace every widget under the user's finger (and
// under a screen reader's cursor) for a write of the window's own.
void PageView::domainChanged() {
  std::string now = domainBytes();
  if (now == seenDomain_ && !domainFile_.empty()) return;
  seenDomain_ = std::move(now);
  reload();
}

void PageView::reload() {
  if (prefs_host::openPicker()) {
    reloadPending_ = true;
    return;
  }
  reloadPending_ = false;
  UIViewController* page = prefs_host::topPage();
  if (!page) return;
  objc::AutoreleasePool pool;
  // A list of rows reads its specifiers again; the schedule pages read the store when they
  // come into view.
  if (objc::as<PSListController>(page)) {
    objc::send(page, "reloadSpecifiers");
  } else if (objc::respondsTo(page, sel_registerName("viewWillAppear:"))) {
    objc::send(page, "viewWillAppear:", BOOL{NO});
  }
  RunLoop::main()->settle();
  scheduleRedraw();
}

void PageView::redraw() {
  objc::AutoreleasePool pool;
  UIViewController* page = prefs_host::topPage();
  const bool samePage = page == drawnPage_;
  drawnPage_ = page;

  // What had the focus, and how far the page was scrolled.
  std::string focusKey;
  GtkRoot* window = gtk_widget_get_root(root_);
  GtkWidget* focus = window ? gtk_root_get_focus(window) : nullptr;
  for (GtkWidget* w = focus; w; w = gtk_widget_get_parent(w)) {
    if (auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kKey))) {
      focusKey = key;
      break;
    }
  }
  GtkAdjustment* vadj = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_));
  const double scrolled = samePage ? gtk_adjustment_get_value(vadj) : 0;

  while (GtkWidget* child = gtk_widget_get_first_child(content_)) {
    gtk_box_remove(GTK_BOX(content_), child);
  }
  if (!page) return;

  adw_window_title_set_title(ADW_WINDOW_TITLE(title_), page->shownTitle().c_str());
  gtk_widget_set_visible(back_, prefs_host::pageDepth() > 1);
  UIBarButtonItem* item = page->navigationItem()->rightBarButtonItem();
  gtk_widget_set_visible(button_, item != nullptr);
  if (item) gtk_button_set_label(GTK_BUTTON(button_), item->title().c_str());

  if (top_ && prefs_host::pageDepth() == 1) gtk_box_append(GTK_BOX(content_), top_);

  pickerSection_ = -1;
  UITableView* table = prefs_host::topTable();
  if (table) {
    table->ensureLoaded();
    if (prefs_host::openPicker()) {
      auto* cell = objc::as<UITableViewCell>(uikit::firstResponder());
      NSIndexPath* path = cell ? table->indexPathForCell(cell) : nullptr;
      pickerSection_ = path ? path->section() : table->sectionCount() - 1;
    }
    for (long s = 0; s < table->sectionCount(); ++s) addSection(s);
  }

  if (samePage) {
    // Once the new rows have their size.
    g_idle_add_full(
        G_PRIORITY_LOW,
        +[](gpointer data) {
          auto* v = static_cast<std::pair<GtkAdjustment*, double>*>(data);
          gtk_adjustment_set_value(v->first, v->second);
          g_object_unref(v->first);
          delete v;
          return G_SOURCE_REMOVE;
        },
        new std::pair<GtkAdjustment*, double>(GTK_ADJUSTMENT(g_object_ref(vadj)), scrolled),
        nullptr);
  }
  if (!focusKey.empty()) {
    // The same row, switch or chooser as before, else the first thing that takes the focus.
    GtkWidget* found = nullptr;
    std::vector<GtkWidget*> todo = {content_, root_};
    while (!todo.empty() && !found) {
      GtkWidget* w = todo.back();
      todo.pop_back();
      auto* key = static_cast<const char*>(g_object_get_data(G_OBJECT(w), kKey));
      if (key && focusKey == key) found = w;
      for (GtkWidget* c = gtk_widget_get_first_child(w); c; c = gtk_widget_get_next_sibling(c))
        todo.push_back(c);
    }
    if (found) gtk_widget_grab_focus(found);
  }
  settleLater();
}

void PageView::addSection(long section) {
  UITableView* table = prefs_host::topTable();
  GtkWidget* group = adw_preferences_group_new();
  const std::string header = table->headerTitle(section);
  if (!header.empty())
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group), header.c_str());
  for (long r = 0; r < table->rowCount(section); ++r) {
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), makeRow(section, r));
  }
  // A group's footer sits below its rows (a widget that is not a row goes there).
  const std::string footer = table->footerTitle(section);
  if (!footer.empty()) {
    GtkWidget* label = wrappedLabel(footer, "dim-label");
    gtk_widget_add_css_class(label, "caption");
    gtk_widget_set_margin_top(label, 6);
    gtk_widget_set_margin_start(label, 6);
    gtk_widget_set_margin_end(label, 6);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), label);
  }
  gtk_box_append(GTK_BOX(content_), group);
  if (section == pickerSection_) gtk_box_append(GTK_BOX(content_), makePicker());
}

GtkWidget* PageView::makeRow(long s, long r) {
  UITableView* table = prefs_host::topTable();
  const Cell cell = cellAt(table, s, r);
  GtkWidget* row = adw_action_row_new();
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row), FALSE);
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), cell.caption.c_str());
  remember(row, "row " + rowWords(s, r));

  if (cell.deletable) {
    GtkWidget* del = gtk_button_new_from_icon_name("user-trash-symbolic");
    gtk_widget_set_valign(del, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(del, "flat");
    gtk_widget_add_css_class(del, "destructive-action");
    const std::string name = "Delete " + cell.caption;
    gtk_widget_set_tooltip_text(del, name.c_str());
    gtk_accessible_update_property(GTK_ACCESSIBLE(del), GTK_ACCESSIBLE_PROPERTY_LABEL, name.c_str(),
                                   -1);
    remember(del, "delete " + rowWords(s, r));
    connectAction(
        del, "clicked", +[](GtkButton* b, Action* a) { a->view->runFrom(GTK_WIDGET(b), a->line); },
        this, "delete " + rowWords(s, r));
    adw_action_row_add_prefix(ADW_ACTION_ROW(row), del);
  }

  const kelvane::NoLinuxCounterpart* none =
      prefs_host::pageDepth() == 1 ? kelvane::noLinuxCounterpartForRow(cell.caption) : nullptr;
  if (none) {
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), std::string(none->note).c_str());
    gtk_widget_set_sensitive(row, FALSE);
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   std::string(none->note).c_str(), -1);
  }

  if (cell.hasValue) {
    GtkWidget* value = gtk_label_new(cell.value.c_str());
    gtk_widget_add_css_class(value, "dim-label");
    gtk_label_set_ellipsize(GTK_LABEL(value), PANGO_ELLIPSIZE_END);
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), value);
  }

  if (cell.hasSwitch) {
    GtkWidget* sw = gtk_switch_new();
    gtk_switch_set_active(GTK_SWITCH(sw), cell.switchOn);
    gtk_widget_set_valign(sw, GTK_ALIGN_CENTER);
    remember(sw, "switch " + rowWords(s, r));
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), sw);
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), sw);
    connectAction(
        sw, "notify::active",
        +[](GtkSwitch* sw, GParamSpec*, Action* a) { a->view->runFrom(GTK_WIDGET(sw), a->line); },
        this, "toggle " + rowWords(s, r));
    return row;
  }

  const std::string tap = "tap " + rowWords(s, r);
  if (cell.accessory == UITableViewCellAccessoryDisclosureIndicator ||
      cell.accessory == UITableViewCellAccessoryDetailDisclosureButton) {
    // A link to a subpage: its arrow is the row's button, named after the row.
    GtkWidget* more = gtk_button_new_from_icon_name("go-next-symbolic");
    gtk_widget_set_valign(more, GTK_ALIGN_CENTER);
    gtk_widget_add_css_class(more, "flat");
    remember(more, "more " + rowWords(s, r));
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), more);
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), more);
    connectAction(
        more, "clicked", +[](GtkButton* b, Action* a) { a->view->runFrom(GTK_WIDGET(b), a->line); },
        this, tap);
    return row;
  }

  if (cell.accessory == UITableViewCellAccessoryCheckmark) {
    GtkWidget* mark = gtk_image_new_from_icon_name("object-select-symbolic");
    gtk_widget_add_css_class(mark, "accent");
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), mark);
    gtk_accessible_update_property(GTK_ACCESSIBLE(row), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   "chosen", -1);
  }
  gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), TRUE);
  addRowAction(row);
  connectAction(
      row, "activated",
      +[](AdwActionRow* r, Action* a) { a->view->runFrom(GTK_WIDGET(r), a->line); }, this, tap);
  return row;
}

GtkWidget* PageView::makePicker() {
  UIPickerView* picker = prefs_host::openPicker();
  GtkWidget* group = adw_preferences_group_new();
  if (auto* cell = objc::as<UITableViewCell>(uikit::firstResponder())) {
    if (cell->textLabel() && cell->textLabel()->text())
      adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(group),
                                      cell->textLabel()->text()->str().c_str());
  }
  const long wheels = picker->numberOfComponents();
  for (long w = 0; w < wheels; ++w) {
    GtkWidget* row = adw_action_row_new();
    const std::string name = wheelName(w, wheels);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), name.c_str());
    const long rows = picker->numberOfRows(w);
    GtkWidget* spin = gtk_spin_button_new_with_range(0, std::max(0L, rows - 1), 1);
    gtk_spin_button_set_wrap(GTK_SPIN_BUTTON(spin), TRUE);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(spin), static_cast<double>(picker->selectedRow(w)));
    gtk_widget_set_valign(spin, GTK_ALIGN_CENTER);
    // The wheel's own titles ("07"), not the row numbers behind them.
    g_object_set_data(G_OBJECT(spin), "kelvane-wheel", GINT_TO_POINTER(w));
    g_signal_connect(spin, "output", G_CALLBACK(+[](GtkSpinButton* b, gpointer) -> gboolean {
                       UIPickerView* p = prefs_host::openPicker();
                       if (!p) return FALSE;
                       const long wheel =
                           GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "kelvane-wheel"));
                       const long at = std::lround(gtk_spin_button_get_value(b));
                       objc::AutoreleasePool pool;
                       gtk_editable_set_text(GTK_EDITABLE(b), p->title(at, wheel).c_str());
                       return TRUE;
                     }),
                     nullptr);
    remember(spin, "wheel " + std::to_string(w));
    connectAction(
        spin, "value-changed",
        +[](GtkSpinButton* b, Action* a) {
          const long at = std::lround(gtk_spin_button_get_value(b));
          a->view->runFrom(GTK_WIDGET(b), a->line + " " + std::to_string(at));
        },
        this, "turn " + std::to_string(w));
    adw_action_row_add_suffix(ADW_ACTION_ROW(row), spin);
    adw_action_row_set_activatable_widget(ADW_ACTION_ROW(row), spin);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), row);
  }
  if (UIToolbar* bar = prefs_host::openToolbar()) {
    for (UIBarButtonItem* item : bar->items()) {
      if (item->title() != "Done") continue;
      GtkWidget* done = gtk_button_new_with_label("Done");
      gtk_widget_add_css_class(done, "suggested-action");
      gtk_widget_add_css_class(done, "pill");
      gtk_widget_set_halign(done, GTK_ALIGN_CENTER);
      gtk_widget_set_margin_top(done, 12);
      remember(done, "done");
      connectAction(
          done, "clicked",
          +[](GtkButton* b, Action* a) { a->view->runFrom(GTK_WIDGET(b), a->line); }, this, "done");
      adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), done);
    }
  }
  return group;
}

}  // namespace desktop
