// The Kelvane+LTE pages in a GTK window: the settings app (prefs_host) loads the bundle and
// opens its pages as it does for kelvane-prefs, and this view draws the top page with
// libadwaita widgets. Every tap, toggle, turn of a chooser, Done, Back and the page's button
// is the app's own command (prefs_host::Host::run), so the bundle's own actions store and post
// exactly what they do under kelvane-prefs. After each command the page is drawn again from
// what the bundle's objects say.
#pragma once

#include <adwaita.h>

#include <functional>
#include <string>

#include "sim/preferences/prefs_host.h"

namespace desktop {

class PageView {
 public:
  explicit PageView(prefs_host::Host& host);
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // The whole view: header bar, toasts, the scrolled page.
  GtkWidget* widget() const { return root_; }
  // A widget shown above the groups of the first page (the status row), or nullptr.
  void setTopWidget(GtkWidget* widget);
  // Draws the top page again from the bundle's objects, keeping the focus and the scroll
  // position when it is the same page.
  void redraw();
  // The file the domain is stored in; what it holds is compared on every change heard.
  void setDomainFile(std::string path);
  // The domain file changed: unless it now holds what the page was last drawn with (the
  // window's own write), the top page reads it again (after the chooser closes, if one is
  // open).
  void domainChanged();

 private:
  // Runs one command of the app (as kelvane-prefs reads it); an error is shown as a toast.
  void run(const std::string& line);
  void runFrom(GtkWidget* widget, const std::string& line);
  void scheduleRedraw();
  void reload();
  // What the domain file holds now ("" when there is none).
  std::string domainBytes() const;
  void settleLater();
  void addSection(long section);
  GtkWidget* makeRow(long section, long row);
  GtkWidget* makePicker();
  void remember(GtkWidget* widget, const std::string& key);

  prefs_host::Host& host_;
  GtkWidget* root_ = nullptr;
  GtkWidget* toasts_ = nullptr;
  GtkWidget* title_ = nullptr;
  GtkWidget* back_ = nullptr;
  GtkWidget* button_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  GtkWidget* content_ = nullptr;
  GtkWidget* top_ = nullptr;
  const void* drawnPage_ = nullptr;
  bool redrawQueued_ = false;
  bool reloadPending_ = false;
  std::string domainFile_;
  std::string seenDomain_;
  guint settleTimer_ = 0;
  long pickerSection_ = -1;
};

}  // namespace desktop
