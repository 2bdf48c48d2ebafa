// The bytes of the settings domain file through the store and the hook library's settings
// loader into the schedule engine's plan, then the first planned event, and a write that
// merges into whatever the file holds. A write either succeeds, leaving a file every reader
// takes, or says why and leaves the file as it was; a file that reads is always written, and
// every value the write did not change reads back exactly as it was.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/keys.h"
#include "hook/flags.h"
#include "hook/kelver.h"
#include "platform/corefoundation/plistcodec.h"
#include "platform/corefoundation/preferences.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "tests/corefoundation/exact_values.h"

namespace {

std::string gFile;
double gStart = 0;
std::vector<std::string> gLog;

std::vector<uint8_t> readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string tmpl = std::filesystem::temp_directory_path() / "kelvane-fuzz-domain-XXXXXX";
  if (!::mkdtemp(tmpl.data())) std::abort();
  sys::setDeviceRoot(tmpl);
  std::string folder = tmpl + "/var/mobile/Library/Preferences";
  if (std::system(("mkdir -p '" + folder + "'").c_str()) != 0) std::abort();
  gFile = folder + "/" + kelvane::kDomain + ".plist";
  RunLoop::setMainThread();
  cal::setSystemTimeZone("UTC");
  gStart = *cal::Calendar("UTC").dateFromLocal(2026, 1, 5, 12, 0, 0);
  sys::setLogSink([](const std::string& line) { gLog.push_back(line); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    std::ofstream out(gFile, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  clk::useVirtual(gStart);
  ct::setRadio(ct::RadioState{ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, true});

  // Start-up: load and plan, then let the first planned event happen (which plans again).
  klv::loadKelvaneSettings(nullptr, nullptr, nullptr, nullptr, nullptr);
  RunLoop* main = RunLoop::main();
  double due = main->nextDue();
  if (due < gStart + 8 * 86400.0) main->advanceTo(due);

  // A change from the settings pane, merged into what the file holds.
  std::vector<uint8_t> before = readAll(gFile);
  Ref<> read = plistcodec::decode(before);
  auto* readDict = objc::as<NSDictionary>(read.get());
  gLog.clear();
  auto change = NSDictionary::make({{kelvane::kLockEnabled, boolean(true)}});
  if (prefs::writeDomain(kelvane::kDomain, change.get())) {
    Ref<NSDictionary> now = prefs::readDomain(kelvane::kDomain);
    if (!gLog.empty() && gLog.back().find("cannot be read") != std::string::npos) {
      std::fprintf(stderr, "a write left a file that cannot be read: %s\n", gLog.back().c_str());
      std::abort();
    }
    if (!isEqual(now->objectForKey(kelvane::kLockEnabled), boolean(true))) {
      std::fprintf(stderr, "a write lost the key it wrote\n");
      std::abort();
    }
    for (const auto& [key, value] : readDict ? readDict->entries() : NSDictionary::Map{}) {
      if (key == kelvane::kLockEnabled) continue;
      std::string was = exact::render(value.get());
      std::string is = exact::render(now->objectForStoredKey(key));
      if (was != is) {
        std::fprintf(stderr, "a write changed %s from %s to %s\n",
                     exact::text(key, key.storage).c_str(), was.c_str(), is.c_str());
        std::abort();
      }
    }
  } else if (readDict) {
    std::fprintf(stderr, "a write refused a domain that reads: %s\n",
                 gLog.empty() ? "" : gLog.back().c_str());
    std::abort();
  } else if (readAll(gFile) != before) {
    std::fprintf(stderr, "a refused write changed the file\n");
    std::abort();
  }

  // Nothing planned survives into the next input.
  klv::Kelver::sharedInstance()->setChangeWithDict(
      NSDictionary::make({{kelvane::kPrograms, NSArray::make()}}).get());
  main->settle();
  gLog.clear();
  return 0;
}
