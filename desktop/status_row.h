// The row on top of the first page that tells what kelvaned is doing, from its read-only
// interface on the session bus, and follows every change it signals. When kelvaned is not
// running it says so, with a button that turns the user unit on and starts it.
#pragma once

#include <adwaita.h>

namespace desktop {

inline constexpr const char* kStatusName = "com.zorvix.Kelvane1";
inline constexpr const char* kStatusPath = "/com/zorvix/Kelvane1";
inline constexpr const char* kStatusInterface = "com.zorvix.Kelvane1";

class StatusRow {
 public:
  StatusRow();
  ~StatusRow();
  StatusRow(const StatusRow&) = delete;
  StatusRow& operator=(const StatusRow&) = delete;

  GtkWidget* widget() const { return group_; }

 private:
  void appeared(GDBusConnection* bus);
  void vanished();
  void show();
  void turnOn();

  GtkWidget* group_;
  GtkWidget* row_;
  GtkWidget* button_;
  guint watch_ = 0;
  GDBusProxy* proxy_ = nullptr;
  GCancellable* cancel_ = nullptr;
};

}  // namespace desktop
