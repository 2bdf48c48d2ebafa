#include "desktop/status_row.h"

#include <ctime>
#include <string>

#include "desktop/status_text.h"

namespace desktop {

namespace {

std::string stringProperty(GDBusProxy* proxy, const char* name) {
  GVariant* v = g_dbus_proxy_get_cached_property(proxy, name);
  std::string out;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(v, nullptr);
  if (v) g_variant_unref(v);
  return out;
}

int64_t timeProperty(GDBusProxy* proxy, const char* name) {
  GVariant* v = g_dbus_proxy_get_cached_property(proxy, name);
  int64_t out = 0;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) out = g_variant_get_int64(v);
  if (v) g_variant_unref(v);
  return out;
}

bool boolProperty(GDBusProxy* proxy, const char* name, bool otherwise) {
  GVariant* v = g_dbus_proxy_get_cached_property(proxy, name);
  bool out = otherwise;
  if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v);
  if (v) g_variant_unref(v);
  return out;
}

}  // namespace

StatusRow::StatusRow() {
  group_ = GTK_WIDGET(g_object_ref_sink(adw_preferences_group_new()));
  row_ = adw_action_row_new();
  adw_preferences_row_set_use_markup(ADW_PREFERENCES_ROW(row_), FALSE);
  button_ = gtk_button_new_with_label("Turn On");
  gtk_widget_set_valign(button_, GTK_ALIGN_CENTER);
  gtk_widget_add_css_class(button_, "suggested-action");
  gtk_accessible_update_property(GTK_ACCESSIBLE(button_), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Turn On kelvaned", -1);
  g_signal_connect(button_, "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     static_cast<StatusRow*>(self)->turnOn();
                   }),
                   this);
  adw_action_row_add_suffix(ADW_ACTION_ROW(row_), button_);
  adw_preferences_group_add(ADW_PREFERENCES_GROUP(group_), row_);
  cancel_ = g_cancellable_new();
  show();
  watch_ = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kStatusName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
        static_cast<StatusRow*>(self)->appeared(bus);
      },
      +[](GDBusConnection*, const gchar*, gpointer self) {
        static_cast<StatusRow*>(self)->vanished();
      },
      this, nullptr);
}

StatusRow::~StatusRow() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (watch_) g_bus_unwatch_name(watch_);
  if (proxy_) g_object_unref(proxy_);
  g_object_unref(group_);
}

void StatusRow::appeared(GDBusConnection* bus) {
  g_dbus_proxy_new(
      bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, kStatusName, kStatusPath,
      kStatusInterface, cancel_,
      +[](GObject*, GAsyncResult* result, gpointer self) {
        GDBusProxy* proxy = g_dbus_proxy_new_finish(result, nullptr);
        if (!proxy) return;  // cancelled: the row is gone
        auto* row = static_cast<StatusRow*>(self);
        if (row->proxy_) g_object_unref(row->proxy_);
        row->proxy_ = proxy;
        g_signal_connect(proxy, "g-properties-changed",
                         G_CALLBACK(+[](GDBusProxy*, GVariant*, GStrv, gpointer r) {
                           static_cast<StatusRow*>(r)->show();
                         }),
                         row);
        row->show();
      },
      this);
}

void StatusRow::vanished() {
  if (proxy_) g_object_unref(proxy_);
  proxy_ = nullptr;
  show();
}

void StatusRow::show() {
  GVariant* rate = proxy_ ? g_dbus_proxy_get_cached_property(proxy_, "Rate") : nullptr;
  if (!rate) {
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row_), "kelvaned is not running");
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row_),
                                "Nothing is switched until it runs. Turn on its user unit to "
                                "start it now and with every session.");
    gtk_widget_set_visible(button_, TRUE);
    return;
  }
  g_variant_unref(rate);
  Status s;
  s.rate = stringProperty(proxy_, "Rate");
  s.data = boolProperty(proxy_, "Data", true);
  s.since = timeProperty(proxy_, "Since");
  s.occasion = stringProperty(proxy_, "Occasion");
  s.reason = stringProperty(proxy_, "Reason");
  s.nextSwitch = stringProperty(proxy_, "NextSwitch");
  s.nextAt = timeProperty(proxy_, "NextSwitchAt");
  s.modem = stringProperty(proxy_, "Modem");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row_), statusTitle(s, now).c_str());
  adw_action_row_set_subtitle(ADW_ACTION_ROW(row_), statusSubtitle(s, now).c_str());
  gtk_widget_set_visible(button_, FALSE);
}

// `systemctl --user enable --now`: the unit starts now and with every later session.
void StatusRow::turnOn() {
  GError* error = nullptr;
  GSubprocess* p = g_subprocess_new(G_SUBPROCESS_FLAGS_STDERR_PIPE, &error, "systemctl", "--user",
                                    "enable", "--now", "kelvaned.service", nullptr);
  if (!p) {
    g_warning("kelvane-settings: cannot run systemctl: %s", error->message);
    g_error_free(error);
    return;
  }
  gtk_widget_set_sensitive(button_, FALSE);
  g_subprocess_communicate_utf8_async(
      p, nullptr, cancel_,
      +[](GObject* source, GAsyncResult* result, gpointer self) {
        char* err = nullptr;
        GError* error = nullptr;
        auto* proc = G_SUBPROCESS(source);
        const bool ran = g_subprocess_communicate_utf8_finish(proc, result, nullptr, &err, &error);
        if (!ran && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
          g_error_free(error);
          g_object_unref(proc);
          return;
        }
        auto* row = static_cast<StatusRow*>(self);
        gtk_widget_set_sensitive(row->button_, TRUE);
        if (!ran || !g_subprocess_get_successful(proc)) {
          std::string why = err && *err ? err : error ? error->message : "systemctl failed";
          while (!why.empty() && why.back() == '\n') why.pop_back();
          adw_action_row_set_subtitle(ADW_ACTION_ROW(row->row_),
                                      ("The unit could not be turned on: " + why).c_str());
        }
        if (error) g_error_free(error);
        g_free(err);
        g_object_unref(proc);
      },
      this);
}

}  // namespace desktop
