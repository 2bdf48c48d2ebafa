/*
 * Reads the filter plists of the tweak folder in name order and loads, for each one that lists
 * SpringBoard's bundle, the library with the same stem into this process. A failure does not end
 * the loop: it is noted in the InjectionReport and the later tweaks still get their turn.
 */
#include "host/injector.h"

#include <dlfcn.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"

namespace host {

// False has two meanings: with `problem` filled the filter is unusable, with it untouched the
// filter is readable but lists other bundles. The caller reports only the first.
bool filterTargets(const std::vector<uint8_t>& plist, const std::string& bundle,
                   std::string* problem) {
  std::string error;
  Ref<> root = plistcodec::decode(plist, &error);
  auto* dict = objc::as<NSDictionary>(root.get());
  if (!dict) {
    if (problem) *problem = root ? "not a dictionary" : "not a property list: " + error;
    return false;
  }
  auto* filter = objc::as<NSDictionary>(dict->objectForKey("Filter"));
  auto* bundles = filter ? objc::as<NSArray>(filter->objectForKey("Bundles")) : nullptr;
  if (!bundles) {
    if (problem) *problem = "no Filter Bundles list";
    return false;
  }
  for (const Ref<>& item : bundles->items()) {
    if (stringValue(item.get()) == bundle) return true;
  }
  return false;
}

InjectionReport injectIntoSpringBoard() {
  namespace fs = std::filesystem;
  InjectionReport report;
  const fs::path folder = sys::devicePath(kTweakFolder);
  std::error_code ec;
  std::vector<fs::path> filters;
  // With the error code, a missing folder gives an iterator already at its end, so nothing is
  // loaded and the report stays empty.
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (entry.path().extension() == ".plist") filters.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the load order the same on each start.
  std::sort(filters.begin(), filters.end());
  for (const fs::path& file : filters) {
    std::ifstream in(file, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::string problem;
    if (!filterTargets(bytes, kSpringBoardBundle, &problem)) {
      if (!problem.empty()) report.problems.push_back(file.filename().string() + ": " + problem);
      continue;
    }
    const std::string library = std::string(kTweakFolder) + "/" + file.stem().string() + ".dylib";
    if (!fileExistsAtPath(library)) {
      sys::trace("injector: " + library + " is not installed");
      continue;
    }
    if (dlopenDevice(library, RTLD_NOW | RTLD_GLOBAL)) {
      report.loaded.push_back(library);
      continue;
    }
    // Ask again for the loader's reason: the first attempt only reported it to the trace.
    void* again = ::dlopen(sys::devicePath(library).c_str(), RTLD_NOW | RTLD_GLOBAL);
    // dlerror must come right after the failed dlopen, before another loader call replaces its
    // text.
    const char* why = again ? nullptr : dlerror();
    if (again) {
      report.loaded.push_back(library);
    } else {
      report.problems.push_back(library + ": " + (why ? why : "cannot be loaded"));
      report.failed.push_back(report.problems.back());
    }
  }
  return report;
}

}  // namespace host
