// The bytes of a settings page's specifier file through the Preferences framework's loader.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/preferences/pscontrollers.h"

namespace {
std::string gFile;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = std::filesystem::temp_directory_path() / "kelvane-fuzz-specifiers-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  gFile = tmpl + "/Page.plist";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string title;
  std::vector<std::string> problems;
  Ref<NSMutableArray> specs = ps::loadSpecifierFile(gFile, nullptr, &title, &problems);
  // Every row answers its name, kind and values, as a page asks when it lays itself out.
  for (size_t i = 0; i < specs->count(); ++i) {
    auto* s = objc::as<PSSpecifier>(specs->objectAtIndex(i));
    if (!s) std::abort();
    (void)s->name();
    (void)s->cellType();
    (void)s->titleForValue(s->property("default"));
  }
  return 0;
}
