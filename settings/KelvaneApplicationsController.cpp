#include "settings/KelvaneApplicationsController.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "common/keys.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uiruntime.h"
#include "settings/settings_store.h"

namespace {

constexpr size_t kMaxInfoPlistBytes = 1u << 20;

std::optional<std::vector<uint8_t>> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<uint8_t> bytes;
  char buf[16384];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    bytes.insert(bytes.end(), buf, buf + in.gcount());
    if (bytes.size() > kMaxInfoPlistBytes) return std::nullopt;
  }
  return bytes;
}

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

id specifiers(id self, SEL) {
  KLV_ASSERT_MAIN_THREAD();
  auto* page = objc::as<PSListController>(self);
  if (page->specifiersField()) return page->specifiersField();
  auto specs = NSMutableArray::make();
  std::vector<kelvane::InstalledApp> apps = kelvane::installedApplications();
  id group = objc::send<id>(PSSpecifier::runtimeClass(), "emptyGroupSpecifier");
  objc::send(group, "setProperty:forKey:",
             static_cast<id>(
                 str(apps.empty() ? "No applications were found on this device."
                                  : "While a marked application is open, Kelvane leaves cellular "
                                    "data and the data rate alone and tries again later.")
                     .get()),
             static_cast<id>(str("footerText").get()));
  specs->addObject(group);
  for (const auto& app : apps) {
    id specifier = objc::send<id>(
        PSSpecifier::runtimeClass(), "preferenceSpecifierNamed:target:set:get:detail:cell:edit:",
        static_cast<id>(str(app.displayName).get()), self,
        objc::sel("setPreferenceValue:specifier:"), objc::sel("readPreferenceValue:"),
        Class{nullptr}, int{PSSwitchCell}, Class{nullptr});
    auto set = [&](id value, const char* key) {
      objc::send(specifier, "setProperty:forKey:", value, static_cast<id>(str(key).get()));
    };
    set(str(kelvane::appKey(app.bundleIdentifier)).get(), "key");
    set(str(kelvane::kDomain).get(), "defaults");
    set(boolean(false).get(), "default");
    set(str(kelvane::kNotification).get(), "PostNotification");
    objc::send(specifier, "setIdentifier:", static_cast<id>(str(app.bundleIdentifier).get()));
    specs->addObject(specifier);
  }
  page->setSpecifiersField(specs.get());
  return page->specifiersField();
}

id title(id, SEL) {
  return ui::autoreleased(str("Applications"));
}

}  // namespace

namespace kelvane {

std::vector<InstalledApp> installedApplications() {
  std::vector<InstalledApp> apps;
  std::string folder = sys::devicePath("/Applications");
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return apps;
  std::set<std::string> seen;
  std::vector<std::filesystem::path> bundles;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".app" && entry.is_directory(ec))
      bundles.push_back(entry.path());
  }
  std::sort(bundles.begin(), bundles.end());
  for (const auto& bundle : bundles) {
    std::filesystem::path info = bundle / "Info.plist";
    if (!std::filesystem::exists(info, ec)) continue;
    auto bytes = readSmallFile(info);
    Ref<> plist = bytes ? plistcodec::decode(*bytes) : Ref<>();
    auto* dict = objc::as<NSDictionary>(plist.get());
    std::string identifier =
        dict ? stringValue(dict->objectForKey("CFBundleIdentifier")).value_or("") : "";
    if (identifier.empty()) {
      NSLog("Kelvane: skipping %s: its Info.plist names no bundle identifier",
            bundle.filename().string().c_str());
      continue;
    }
    if (!seen.insert(identifier).second) continue;
    std::string name = stringValue(dict->objectForKey("CFBundleDisplayName")).value_or("");
    if (name.empty()) name = stringValue(dict->objectForKey("CFBundleName")).value_or("");
    if (name.empty()) name = identifier;
    apps.push_back({identifier, name});
  }
  std::stable_sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
    return std::pair(lowered(a.displayName), a.bundleIdentifier) <
           std::pair(lowered(b.displayName), b.bundleIdentifier);
  });
  return apps;
}

Class KelvaneApplicationsControllerClass() {
  static Class cls = [] {
    Class c = objc_defineClass("KelvaneApplicationsController", PSListController::runtimeClass());
    objc::addMethod(c, "specifiers", specifiers);
    objc::addMethod(c, "title", title);
    kelvane::store::addStoredRows(c);
    return c;
  }();
  return cls;
}

}  // namespace kelvane
