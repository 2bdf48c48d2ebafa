#include "sim/preferences/prefs_host.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/corefoundation/cf_files.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/preferences/pscontrollers.h"
#include "platform/uikit/uidevice.h"
#include "platform/uikit/uipickerview.h"
#include "platform/uikit/uiruntime.h"
#include "platform/uikit/uiscreen.h"

namespace fs = std::filesystem;

namespace prefs_host {

namespace {

constexpr const char* kEntryFolder = "/Library/PreferenceLoader/Preferences";
constexpr const char* kBundleFolder = "/Library/PreferenceBundles";
constexpr const char* kEntryName = "Kelvane+LTE.plist";
constexpr const char* kBundleName = "Kelvane+LTE.bundle";
constexpr const char* kDomainName = "com.zorvix.kelvane";

// What the app keeps while it runs.
struct App {
  Ref<UIWindow> window;
  Ref<PSRootController> root;
  void* bundle = nullptr;
  std::vector<std::string> failedWrites;  // during the command at hand, from the store
};
App& app() {
  static App* a = new App;  // lives for the whole process
  return *a;
}

std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string numberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string valueText(id value) {
  if (!value) return "(nothing)";
  if (auto s = stringValue(value)) return *s;
  if (auto* n = objc::as<NSNumber>(value)) {
    switch (n->kind()) {
      case NSNumber::Kind::Boolean:
        return n->boolValue() ? "true" : "false";
      case NSNumber::Kind::Integer:
        return decimalText(n->int128Value());
      case NSNumber::Kind::Real:
        return numberText(n->doubleValue());
    }
  }
  if (auto* a = objc::as<NSArray>(value)) {
    std::string out = "[";
    for (size_t i = 0; i < a->count(); ++i) {
      if (i) out += ',';
      out += valueText(a->objectAtIndex(i));
    }
    return out + "]";
  }
  if (auto* d = objc::as<NSDictionary>(value)) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : d->entries()) {
      out += (first ? "" : ",") + k + "=" + valueText(v.get());
      first = false;
    }
    return out + "}";
  }
  return describe(value);
}

bool newer(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (!fs::exists(to, ec)) return true;
  return fs::file_size(to, ec) != fs::file_size(from, ec) ||
         fs::last_write_time(to, ec) < fs::last_write_time(from, ec);
}

// Copies a staged file into the root when it is missing there or older. The copy is written
// under a temporary name of its own and renamed into place, so a process using the old file
// keeps it and hosts starting together never see a half-written one.
bool installFile(const fs::path& from, const fs::path& to, std::string* error) {
  if (!newer(from, to)) return true;
  return cf_files::installCopy(from.string(), to.string(), error);
}

bool install(const std::string& stage, const std::string& root, std::string* error) {
  fs::path stagedBundle =
      fs::path(stage) / (std::string(kBundleFolder).substr(1) + "/" + kBundleName);
  fs::path stagedEntry = fs::path(stage) / (std::string(kEntryFolder).substr(1) + "/" + kEntryName);
  std::error_code ec;
  if (!fs::is_directory(stagedBundle, ec) || !fs::exists(stagedEntry, ec))
    return true;  // use what the root has
  for (const auto& entry : fs::directory_iterator(stagedBundle, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    fs::path to = fs::path(root) / (std::string(kBundleFolder).substr(1) + "/" + kBundleName) /
                  entry.path().filename();
    if (!installFile(entry.path(), to, error)) return false;
  }
  return installFile(stagedEntry,
                     fs::path(root) / (std::string(kEntryFolder).substr(1) + "/" + kEntryName),
                     error);
}

Ref<NSDictionary> readPlist(const std::string& devicePath, std::string* error) {
  std::string path = sys::devicePath(devicePath);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot read " + path;
    return nullptr;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  std::string why;
  Ref<> value = plistcodec::decode(bytes, &why);
  auto* dict = objc::as<NSDictionary>(value.get());
  if (!dict) {
    *error = path + " is not a property-list dictionary" + (why.empty() ? "" : " (" + why + ")");
    return nullptr;
  }
  return Ref<NSDictionary>(dict);
}

const char* accessoryName(long a) {
  switch (a) {
    case UITableViewCellAccessoryDisclosureIndicator:
      return "disclosure";
    case UITableViewCellAccessoryDetailDisclosureButton:
      return "detail";
    case UITableViewCellAccessoryCheckmark:
      return "checkmark";
    default:
      return "none";
  }
}

struct RowView {
  std::string caption;
  std::optional<std::string> value;
  std::string accessory;
  bool selected = false;
  long tag = 0;
  std::optional<bool> switchOn;
  bool deletable = false;
};

RowView rowView(UITableView* table, long s, long r) {
  RowView v;
  UITableViewCell* cell = table->cellAt(s, r);
  if (!cell) return v;
  if (cell->textLabel() && cell->textLabel()->text()) v.caption = cell->textLabel()->text()->str();
  if (cell->detailTextLabel()) {
    NSString* t = cell->detailTextLabel()->text();
    v.value = t ? t->str() : std::string();
  }
  v.accessory = accessoryName(cell->accessoryType());
  v.selected = table->isSelected(s, r);
  v.tag = cell->tag();
  if (auto* sw = objc::as<UISwitch>(cell->accessoryView())) v.switchOn = sw->isOn();
  v.deletable = table->editingStyleFor(s, r) == UITableViewCellEditingStyleDelete;
  return v;
}

std::string cellCaptionOf(const UIView* view) {
  auto* cell = objc::as<UITableViewCell>(const_cast<UIView*>(view));
  if (cell && cell->textLabel() && cell->textLabel()->text())
    return cell->textLabel()->text()->str();
  return "?";
}

bool rowExists(UITableView* table, long s, long r, std::string* message) {
  if (table && table->cellAt(s, r)) return true;
  *message = "the page has no row " + std::to_string(r) + " in section " + std::to_string(s);
  return false;
}

bool noPopover(std::string* message) {
  if (!uikit::visiblePopover()) return true;
  *message = "the picker's popover is open; `dismiss` it first";
  return false;
}

}  // namespace

UIViewController* topPage() {
  return app().root ? app().root->topViewController() : nullptr;
}

static UITableView* findTable(UIView* view) {
  if (!view) return nullptr;
  if (auto* t = objc::as<UITableView>(view)) return t;
  for (const auto& sub : view->subviews()) {
    if (UITableView* t = findTable(sub.get())) return t;
  }
  return nullptr;
}

UITableView* topTable() {
  UIViewController* page = topPage();
  return page ? findTable(page->view()) : nullptr;
}

// The picker a person sees: the first responder's input view on a phone, the content of the
// open popover on a tablet.
UIPickerView* openPicker() {
  if (UIPopoverController* p = uikit::visiblePopover()) {
    if (UIViewController* content = p->contentViewController()) {
      if (auto* picker = objc::as<UIPickerView>(content->loadedView())) return picker;
    }
  }
  if (UIResponder* first = uikit::firstResponder()) {
    objc::AutoreleasePool pool;
    return objc::as<UIPickerView>(objc::send<id>(first, "inputView"));
  }
  return nullptr;
}

UIToolbar* openToolbar() {
  UIResponder* first = uikit::firstResponder();
  if (!first) return nullptr;
  objc::AutoreleasePool pool;
  return objc::as<UIToolbar>(objc::send<id>(first, "inputAccessoryView"));
}

size_t pageDepth() {
  return app().root ? app().root->viewControllers().size() : 0;
}

bool Host::boot(const Options& options, std::string* error) {
  if (!uikit::applyDeviceModel(options.device)) {
    *error = "unknown device \"" + options.device + "\"";
    return false;
  }
  uidevice::setOrientation(UIDeviceOrientationPortrait);
  std::error_code ec;
  fs::create_directories(options.root, ec);
  if (ec || !fs::is_directory(options.root, ec)) {
    *error = "cannot use the device root " + options.root;
    return false;
  }
  std::string root = fs::absolute(options.root, ec).lexically_normal().string();
  sys::setDeviceRoot(root);
  if (!install(options.stage, root, error)) return false;
  // A page whose write failed shows what is stored; the app says why, as an error.
  prefs::setFailureSink([](const std::string& why) { app().failedWrites.push_back(why); });

  std::string entryPath = std::string(kEntryFolder) + "/" + kEntryName;
  Ref<NSDictionary> entryFile = readPlist(entryPath, error);
  if (!entryFile) {
    *error += " (the settings bundle is not installed in " + root + ")";
    return false;
  }
  auto* entry = objc::as<NSDictionary>(entryFile->objectForKey("entry"));
  std::string bundleName = entry ? stringValue(entry->objectForKey("bundle")).value_or("") : "";
  if (bundleName.empty()) {
    *error = sys::devicePath(entryPath) + " names no bundle";
    return false;
  }
  std::string label = stringValue(entry->objectForKey("label")).value_or(bundleName);
  std::string bundleDir = std::string(kBundleFolder) + "/" + bundleName + ".bundle";
  Ref<NSDictionary> info = readPlist(bundleDir + "/Info.plist", error);
  if (!info) return false;
  std::string executable =
      stringValue(info->objectForKey("CFBundleExecutable")).value_or(bundleName);
  std::string principal = stringValue(info->objectForKey("NSPrincipalClass")).value_or("");

  std::string loadError;
  sys::setTraceSink([&](const std::string& t) { loadError = t; });
  app().bundle = dlopenDevice(bundleDir + "/" + executable, RTLD_NOW);
  sys::setTraceSink(nullptr);
  if (!app().bundle) {
    *error = "cannot load the settings bundle: " + loadError;
    return false;
  }
  Class cls = principal.empty() ? nullptr : objc_getClass(principal.c_str());
  if (!cls) {
    *error = "the settings bundle has no principal class \"" + principal + "\"";
    return false;
  }

  objc::AutoreleasePool pool;
  Ref<> rootController = Ref<>::adopt(objc::send<id>(
      objc::send<id>(PSRootController::runtimeClass(), "alloc"), "initWithTitle:identifier:",
      static_cast<id>(str("Settings").get()), static_cast<id>(str("kelvane-prefs").get())));
  app().root = Ref<PSRootController>(objc::as<PSRootController>(rootController.get()));
  app().window = uikit::makeKeyWindow(app().root.get());

  CGSize content = app().root->contentFrame().size;
  Ref<> pane =
      Ref<>::adopt(objc::send<id>(objc::send<id>(cls, "alloc"), "initForContentSize:", content));
  if (!objc::as<UIViewController>(pane.get())) {
    *error = "the principal class \"" + principal + "\" is not a view controller";
    return false;
  }
  auto specifier = PSSpecifier::make(label, nullptr, nullptr, nullptr, cls, PSLinkCell, nullptr);
  specifier->setProperty(str(sys::devicePath(bundleDir)).get(), psprop::kBundlePath);
  if (objc::as<PSViewController>(pane.get())) {
    objc::send(pane.get(), "setRootController:", static_cast<id>(app().root.get()));
    objc::send(pane.get(), "setParentController:", static_cast<id>(app().root.get()));
    objc::send(pane.get(), "setSpecifier:", static_cast<id>(specifier.get()));
  }
  app().root->push(objc::as<UIViewController>(pane.get()), false);
  return true;
}

void Host::shutDown() {
  prefs::setFailureSink(nullptr);
  objc::AutoreleasePool pool;
  while (app().root && app().root->viewControllers().size() > 1) app().root->pop(false);
  uikit::setKeyWindow(nullptr);
  app().window = nullptr;
  app().root = nullptr;
}

namespace {

// Characters, not bytes, of UTF-8 text.
size_t widthOf(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// `left` and `right` on one line of `width` columns, at least two blanks apart.
std::string spread(const std::string& left, const std::string& right, size_t width) {
  if (right.empty()) return left;
  size_t used = widthOf(left) + widthOf(right);
  return left + std::string(used + 2 > width ? 2 : width - used, ' ') + right;
}

// Words of `text` on lines of at most `width` columns, each starting with `indent`.
std::string wrapped(const std::string& text, const std::string& indent, size_t width) {
  std::istringstream words(text);
  std::string out, line, word;
  while (words >> word) {
    if (!line.empty() && widthOf(indent + line + " " + word) > width) {
      out += indent + line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  if (!line.empty()) out += indent + line + "\n";
  return out;
}

constexpr size_t kPageWidth = 64;

}  // namespace

std::string Host::renderPage() {
  std::ostringstream out;
  UIViewController* page = topPage();
  if (!page) return "no page is open\n";
  objc::AutoreleasePool pool;
  std::string title = page->shownTitle();
  if (app().root && app().root->viewControllers().size() > 1) title = "< " + title;
  UIBarButtonItem* button = page->navigationItem()->rightBarButtonItem();
  out << spread(title, button ? "[" + button->title() + "]" : "", kPageWidth) << "\n";
  UITableView* table = topTable();
  if (table) {
    table->ensureLoaded();
    if (table->isEditing()) out << "(editing)\n";
    for (long s = 0; s < table->sectionCount(); ++s) {
      out << "\n";
      if (std::string header = table->headerTitle(s); !header.empty()) {
        out << wrapped(header, "  ", kPageWidth);
      }
      for (long r = 0; r < table->rowCount(s); ++r) {
        RowView v = rowView(table, s, r);
        std::string left = "  " + std::to_string(s) + "." + std::to_string(r) + "  " +
                           (v.deletable && table->isEditing() ? "(-) " : "") + v.caption;
        std::string right = v.value.value_or("");
        if (v.switchOn)
          right += std::string(right.empty() ? "" : " ") + (*v.switchOn ? "[on]" : "[off]");
        if (v.accessory == "checkmark") right += std::string(right.empty() ? "" : " ") + "[x]";
        if (v.accessory == "disclosure") right += std::string(right.empty() ? "" : " ") + ">";
        if (v.accessory == "detail") right += std::string(right.empty() ? "" : " ") + "(i) >";
        out << spread(left, right, kPageWidth) << "\n";
      }
      if (std::string footer = table->footerTitle(s); !footer.empty()) {
        out << wrapped(footer, "  ", kPageWidth);
      }
    }
  }
  if (UIPickerView* picker = openPicker()) {
    out << "\n";
    if (UIPopoverController* p = uikit::visiblePopover()) {
      out << "  picker, in a popover from " << quote(cellCaptionOf(p->presentedInView())) << "\n";
    } else {
      std::string buttons;
      if (UIToolbar* bar = openToolbar()) {
        for (UIBarButtonItem* item : bar->items()) {
          if (!item->title().empty()) buttons += " [" + item->title() + "]";
        }
      }
      out << "  picker" << buttons << "\n";
    }
    for (long w = 0; w < picker->numberOfComponents(); ++w) {
      long row = picker->selectedRow(w);
      out << "  wheel " << w << "  " << picker->title(row, w) << "  (row " << row << " of "
          << picker->numberOfRows(w) << ")\n";
    }
  }
  return out.str();
}

std::string Host::render() {
  std::ostringstream out;
  UIViewController* page = topPage();
  if (!page) return "no page is open\n";
  objc::AutoreleasePool pool;
  out << "title " << quote(page->shownTitle()) << "\n";
  if (UIBarButtonItem* b = page->navigationItem()->rightBarButtonItem())
    out << "button " << quote(b->title()) << "\n";
  UITableView* table = topTable();
  if (table) {
    table->ensureLoaded();
    if (table->isEditing()) out << "editing\n";
    for (long s = 0; s < table->sectionCount(); ++s) {
      out << "section " << s;
      std::string header = table->headerTitle(s);
      std::string footer = table->footerTitle(s);
      if (!header.empty()) out << " header=" << quote(header);
      if (!footer.empty()) out << " footer=" << quote(footer);
      out << "\n";
      for (long r = 0; r < table->rowCount(s); ++r) {
        RowView v = rowView(table, s, r);
        out << "  row " << r << " caption=" << quote(v.caption);
        if (v.value) out << " value=" << quote(*v.value);
        if (v.switchOn) out << " switch=" << (*v.switchOn ? "on" : "off");
        out << " accessory=" << v.accessory << " selected=" << (v.selected ? "yes" : "no")
            << " tag=" << v.tag;
        if (v.deletable) out << " delete=yes";
        out << "\n";
      }
    }
  }
  if (UIPickerView* picker = openPicker()) {
    if (UIPopoverController* p = uikit::visiblePopover()) {
      CGRect r = p->presentedRectInWindow();
      out << "picker in a popover from " << quote(cellCaptionOf(p->presentedInView())) << " at "
          << numberText(r.origin.x) << "," << numberText(r.origin.y) << " "
          << numberText(r.size.width) << "x" << numberText(r.size.height) << "\n";
    } else {
      out << "picker";
      if (UIToolbar* bar = openToolbar()) {
        out << " with toolbar:";
        for (UIBarButtonItem* item : bar->items()) {
          if (!item->title().empty()) out << " " << quote(item->title());
        }
      }
      out << "\n";
    }
    for (long w = 0; w < picker->numberOfComponents(); ++w) {
      long row = picker->selectedRow(w);
      out << "  wheel " << w << " row " << row << " " << quote(picker->title(row, w)) << " of "
          << picker->numberOfRows(w) << "\n";
    }
  }
  return out.str();
}

Host::Outcome Host::run(const Command& c, std::string* message) {
  objc::AutoreleasePool pool;
  message->clear();
  app().failedWrites.clear();
  Outcome outcome = runCommand(c, message);
  RunLoop::main()->settle();
  if (!app().failedWrites.empty() && outcome != Outcome::Error) {
    std::string why;
    for (const std::string& w : app().failedWrites) why += (why.empty() ? "" : "; ") + w;
    *message = "the change was not saved: " + why;
    outcome = Outcome::Error;
  }
  return outcome;
}

Host::Outcome Host::runCommand(const Command& c, std::string* message) {
  auto number = [&](size_t i) { return *parseNumber(c.words[i]); };
  UITableView* table = topTable();
  Outcome outcome = Outcome::Ok;
  if (c.name == "show") {
    *message = c.words.empty() ? renderPage() : render();
  } else if (c.name == "help") {
    *message = commandHelp();
  } else if (c.name == "clear") {
    // The prompt clears the screen; nothing changes on the page.
  } else if (c.name == "quit") {
    return Outcome::Quit;
  } else if (c.name == "tap") {
    if (!noPopover(message) || !rowExists(table, number(0), number(1), message) ||
        !table->userTap(number(0), number(1), message)) {
      outcome = Outcome::Error;
    }
  } else if (c.name == "toggle") {
    if (!noPopover(message) || !rowExists(table, number(0), number(1), message))
      return Outcome::Error;
    auto* sw = objc::as<UISwitch>(table->cellAt(number(0), number(1))->accessoryView());
    if (!sw) {
      *message = "row " + c.words[1] + " of section " + c.words[0] + " has no switch";
      return Outcome::Error;
    }
    sw->userToggle();
  } else if (c.name == "turn") {
    UIPickerView* picker = openPicker();
    if (!picker) {
      *message = "no picker is open";
      return Outcome::Error;
    }
    if (!picker->userTurn(number(0), number(1), message)) outcome = Outcome::Error;
  } else if (c.name == "done") {
    UIToolbar* bar = openToolbar();
    UIBarButtonItem* doneItem = nullptr;
    if (bar) {
      for (UIBarButtonItem* item : bar->items()) {
        if (item->title() == "Done") doneItem = item;
      }
    }
    if (!doneItem) {
      *message = "no toolbar with Done is shown";
      return Outcome::Error;
    }
    doneItem->press();
  } else if (c.name == "dismiss") {
    UIPopoverController* p = uikit::visiblePopover();
    if (!p) {
      *message = "no popover is open";
      return Outcome::Error;
    }
    p->userDismiss();
  } else if (c.name == "rotate") {
    uikit::rotateDevice(uidevice::isLandscape() ? UIDeviceOrientationPortrait
                                                : UIDeviceOrientationLandscapeLeft);
  } else if (c.name == "button") {
    if (!noPopover(message)) return Outcome::Error;
    UIViewController* page = topPage();
    UIBarButtonItem* b = page ? page->navigationItem()->rightBarButtonItem() : nullptr;
    if (!b || !b->press()) {
      *message = "the page has no button";
      return Outcome::Error;
    }
  } else if (c.name == "delete") {
    if (!noPopover(message) || !rowExists(table, number(0), number(1), message) ||
        !table->userCommitDelete(number(0), number(1), message)) {
      outcome = Outcome::Error;
    }
  } else if (c.name == "back") {
    if (!noPopover(message)) return Outcome::Error;
    if (!app().root || !app().root->pop(true)) {
      *message = "this is the first page";
      return Outcome::Error;
    }
  } else if (c.name == "expect") {
    outcome = expect(c, message);
  } else {
    *message = "unknown command \"" + c.name + "\"";
    outcome = Outcome::Error;
  }
  return outcome;
}

Host::Outcome Host::expect(const Command& c, std::string* message) {
  const std::string& what = c.words[0];
  auto number = [&](size_t i) { return *parseNumber(c.words[i]); };
  auto fail = [&](const std::string& found) {
    *message = found;
    return Outcome::Failed;
  };
  UIViewController* page = topPage();
  UITableView* table = topTable();
  if (table) table->ensureLoaded();
  if (what == "title") {
    std::string title = page ? page->shownTitle() : "";
    return title == c.words[1] ? Outcome::Ok : fail("the title is " + quote(title));
  }
  if (what == "button") {
    UIBarButtonItem* b = page ? page->navigationItem()->rightBarButtonItem() : nullptr;
    std::string title = b ? b->title() : "none";
    return title == c.words[1] ? Outcome::Ok
                               : fail(b ? "the button is " + quote(title) : "there is no button");
  }
  if (what == "sections") {
    long n = table ? table->sectionCount() : 0;
    return n == number(1) ? Outcome::Ok : fail("the page has " + std::to_string(n) + " sections");
  }
  if (what == "rows") {
    long n = table ? table->rowCount(number(1)) : 0;
    return n == number(2) ? Outcome::Ok
                          : fail("section " + c.words[1] + " has " + std::to_string(n) + " rows");
  }
  if (what == "row") {
    long s = number(1), r = number(2);
    if (!table || !table->cellAt(s, r))
      return fail("there is no row " + c.words[2] + " in section " + c.words[1]);
    RowView v = rowView(table, s, r);
    std::vector<std::string> wrong;
    auto check = [&](const char* key, const std::string& have) {
      auto it = c.options.find(key);
      if (it != c.options.end() && it->second != have)
        wrong.push_back(std::string(key) + " is " + quote(have));
    };
    check("caption", v.caption);
    check("value", v.value.value_or(""));
    check("accessory", v.accessory);
    check("selected", v.selected ? "yes" : "no");
    check("tag", std::to_string(v.tag));
    check("switch", v.switchOn ? (*v.switchOn ? "on" : "off") : "none");
    check("delete", v.deletable ? "yes" : "no");
    if (wrong.empty()) return Outcome::Ok;
    std::string found;
    for (const auto& w : wrong) found += (found.empty() ? "" : ", ") + w;
    return fail(found);
  }
  if (what == "picker") {
    bool open = openPicker() != nullptr;
    return open == (c.words[1] == "open") ? Outcome::Ok
                                          : fail(open ? "a picker is open" : "no picker is open");
  }
  if (what == "wheel") {
    UIPickerView* picker = openPicker();
    if (!picker) return fail("no picker is open");
    long row = picker->selectedRow(number(1));
    return row == number(2) ? Outcome::Ok
                            : fail("wheel " + c.words[1] + " is on row " + std::to_string(row));
  }
  if (what == "stored" || what == "absent") {
    Ref<NSDictionary> domain = prefs::readDomain(kDomainName);
    id value = domain->objectForKey(c.words[1]);
    if (what == "absent")
      return value ? fail(c.words[1] + " is stored as " + quote(valueText(value))) : Outcome::Ok;
    if (!value) return fail(c.words[1] + " is not stored");
    return valueText(value) == c.words[2]
               ? Outcome::Ok
               : fail(c.words[1] + " is stored as " + quote(valueText(value)));
  }
  *message = "unknown expectation \"" + what + "\"";
  return Outcome::Error;
}

}  // namespace prefs_host
