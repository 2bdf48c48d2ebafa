// kelvane-settings: the Kelvane+LTE settings in a GTK window, for Linux phones. It is a second
// settings app of the same bundle beside kelvane-prefs: it loads the bundle from the same
// per-user device root that kelvaned uses, and draws its pages with libadwaita.
//
//   kelvane-settings [--root DIR] [--device MODEL]
//
// On top of its first page it shows what kelvaned is doing, read from the session bus.
#include <adwaita.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>

#include "common/keys.h"
#include "desktop/page_view.h"
#include "desktop/status_row.h"
#include "host/stage.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "sim/preferences/prefs_host.h"

#ifndef KELVANE_VERSION
#define KELVANE_VERSION "0"
#endif

namespace {

constexpr const char* kAppId = "com.zorvix.KelvaneSettings";

const char* kUsage =
    "usage: kelvane-settings [--root DIR] [--device MODEL]\n"
    "\n"
    "Opens the Kelvane+LTE settings in a window.\n"
    "\n"
    "  --root DIR      the device root (default: $KELVANE_ROOT, else the per-user one that\n"
    "                  kelvaned uses)\n"
    "  --device MODEL  the device model the pages are laid out for (default phone-667)\n"
    "  --help          print this and exit\n"
    "  --version       print the version and exit\n";

struct Settings {
  prefs_host::Options options;
  int width = 360;
  int height = 720;
  prefs_host::Host host;
  std::unique_ptr<desktop::PageView> view;
  std::unique_ptr<desktop::StatusRow> status;
  GFileMonitor* monitor = nullptr;
  GtkWindow* window = nullptr;
  bool sized = false;
};

Settings& settings() {
  static Settings* s = new Settings;  // lives as long as the process
  return *s;
}

// Parses the options; answers an exit status when the program should stop now.
int parseArgs(int argc, char** argv, prefs_host::Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kelvane-settings: %s needs a value\n%s", arg.c_str(), kUsage);
        return false;
      }
      into = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("kelvane-settings %s\n", KELVANE_VERSION);
      return 0;
    }
    if (arg == "--root") {
      if (!value(o.root)) return 2;
    } else if (arg == "--device") {
      if (!value(o.device)) return 2;
    } else {
      std::fprintf(stderr, "kelvane-settings: unknown option \"%s\"\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  return -1;
}

// The window's picture as it renders itself, for tests and the documentation's screenshots.
void saveScreenshot(GtkWidget* window, const char* path) {
  const int w = gtk_widget_get_width(window), h = gtk_widget_get_height(window);
  GdkPaintable* paintable = gtk_widget_paintable_new(window);
  GtkSnapshot* snapshot = gtk_snapshot_new();
  gdk_paintable_snapshot(paintable, GDK_SNAPSHOT(snapshot), w, h);
  GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
  if (node) {
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(window));
    graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(w), static_cast<float>(h));
    GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
    if (!gdk_texture_save_to_png(texture, path))
      std::fprintf(stderr, "kelvane-settings: cannot write %s\n", path);
    g_object_unref(texture);
    gsk_render_node_unref(node);
  }
  g_object_unref(paintable);
}

// Actions only a test run has ($KELVANE_SETTINGS_TEST set): GApplication offers them on the
// session bus, where the test activates them.
void addTestActions(GtkApplication* app) {
  GSimpleAction* shot = g_simple_action_new("screenshot", G_VARIANT_TYPE_STRING);
  g_signal_connect(shot, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* path, gpointer) {
                     if (settings().window)
                       saveScreenshot(GTK_WIDGET(settings().window),
                                      g_variant_get_string(path, nullptr));
                   }),
                   nullptr);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(shot));
  g_object_unref(shot);
}

// Without a window manager the frame's margins come off the default size: once the first
// frame is out, the window is sized again so that its content is what was asked for.
void correctSizeOnce(GtkWidget* window) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
  if (!clock) return;
  g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer w) {
                     Settings& s = settings();
                     if (s.sized) return;
                     s.sized = true;
                     g_signal_handlers_disconnect_by_data(c, w);
                     const int dw = s.width - gtk_widget_get_width(GTK_WIDGET(w));
                     const int dh = s.height - gtk_widget_get_height(GTK_WIDGET(w));
                     if (dw || dh)
                       gtk_window_set_default_size(GTK_WINDOW(w), s.width + dw, s.height + dh);
                   }),
                   window);
}

void watchDomain() {
  const std::string file = prefs::domainFile(kelvane::kDomain);
  if (file.empty()) return;
  GFile* gfile = g_file_new_for_path(file.c_str());
  settings().monitor = g_file_monitor_file(gfile, G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  g_object_unref(gfile);
  if (!settings().monitor) return;
  if (settings().view) settings().view->setDomainFile(file);
  g_signal_connect(
      settings().monitor, "changed",
      G_CALLBACK(+[](GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer) {
        if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED) return;
        if (settings().view) settings().view->domainChanged();
      }),
      nullptr);
}

GtkWidget* errorPage(const std::string& why) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_append(GTK_BOX(box), adw_header_bar_new());
  GtkWidget* page = adw_status_page_new();
  adw_status_page_set_icon_name(ADW_STATUS_PAGE(page), "dialog-error-symbolic");
  adw_status_page_set_title(ADW_STATUS_PAGE(page), "The settings cannot be opened");
  adw_status_page_set_description(ADW_STATUS_PAGE(page), why.c_str());
  gtk_widget_set_vexpand(page, TRUE);
  gtk_box_append(GTK_BOX(box), page);
  return box;
}

void activate(GtkApplication* app, gpointer) {
  Settings& s = settings();
  if (s.window) {
    gtk_window_present(s.window);
    return;
  }
  GtkWidget* window = adw_application_window_new(app);
  s.window = GTK_WINDOW(window);
  gtk_window_set_title(s.window, "Kelvane");
  gtk_window_set_default_size(s.window, s.width, s.height);
  gtk_window_set_icon_name(s.window, kAppId);

  std::string error;
  const bool booted = s.host.boot(s.options, &error);
  if (!booted) {
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), errorPage(error));
  } else {
    s.view = std::make_unique<desktop::PageView>(s.host);
    s.status = std::make_unique<desktop::StatusRow>();
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), s.view->widget());
    s.view->setTopWidget(s.status->widget());
    watchDomain();
  }
  gtk_window_present(s.window);
  correctSizeOnce(window);
}

}  // namespace

int main(int argc, char** argv) {
  Settings& s = settings();
  s.options.root = host::defaultUserRoot();
  s.options.device = "phone-667";
  s.options.stage = host::defaultStage();
  if (int status = parseArgs(argc, argv, s.options); status >= 0) return status;
  if (const char* size = std::getenv("KELVANE_SETTINGS_SIZE")) {
    int w = 0, h = 0;
    if (std::sscanf(size, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
      s.width = w;
      s.height = h;
    }
  }

  RunLoop::setMainThread();
  sys::setLogSink([](const std::string& line) { std::cerr << "log " << line << std::endl; });

  AdwApplication* app = adw_application_new(kAppId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(activate), nullptr);
  if (std::getenv("KELVANE_SETTINGS_TEST")) addTestActions(GTK_APPLICATION(app));
  char* args[] = {argv[0], nullptr};
  const int status = g_application_run(G_APPLICATION(app), 1, args);
  if (s.monitor) g_object_unref(s.monitor);
  s.view.reset();
  s.status.reset();
  if (s.window) s.host.shutDown();
  g_object_unref(app);
  return status;
}
