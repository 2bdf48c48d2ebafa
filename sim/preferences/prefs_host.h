// The settings app of the simulated phone: it installs the settings bundle into the device
// root when needed, loads it the way the settings app does (entry plist, bundle Info.plist,
// principal class by name), opens its root pane in a navigation controller on the key window,
// and then carries out what a person does on the pages, printing them as text.
#pragma once

#include <string>

#include "sim/preferences/prefs_script.h"

class UIViewController;
class UITableView;
class UIPickerView;
class UIToolbar;

namespace prefs_host {

struct Options {
  std::string root;    // device root folder
  std::string device;  // device model name
  std::string stage;   // where the build staged the bundle
};

// What the booted app shows, for a host that draws it another way: the top page, its table,
// the open picker and its toolbar (nullptr when there is none), and how many pages are open.
UIViewController* topPage();
UITableView* topTable();
UIPickerView* openPicker();
UIToolbar* openToolbar();
size_t pageDepth();

class Host {
 public:
  enum class Outcome { Ok, Failed, Error, Quit };

  // Prepares the device and opens the root pane; false with `error` when it cannot.
  bool boot(const Options& options, std::string* error);
  void shutDown();

  // Runs one command. `message` receives what `show` prints, the reason of a failed
  // expectation, or the error. A command during which a write of the preferences domain
  // failed is an error, with the store's reason.
  Outcome run(const Command& command, std::string* message);
  // The top page as a person reads it: the title and the button, each row on a line with its
  // number (S.R), caption, value, switch ([on], [off]) and mark ([x] checked, > more), the
  // sections' headers and footers, the open picker's wheels.
  std::string renderPage();
  // The top page for tests (`show --full`): every attribute of every row as key=value.
  std::string render();

 private:
  Outcome runCommand(const Command& command, std::string* message);
  Outcome expect(const Command& command, std::string* message);
};

}  // namespace prefs_host
