// Loads the tweaks of the device root into SpringBoard: every filter plist in
// /Library/MobileSubstrate/DynamicLibraries/ whose Filter's Bundles lists SpringBoard's bundle
// identifier has the .dylib of the same name loaded, in name order, running its load-time
// initialiser.
#pragma once

#include <string>
#include <vector>

namespace host {

inline constexpr const char* kTweakFolder = "/Library/MobileSubstrate/DynamicLibraries";
inline constexpr const char* kSpringBoardBundle = "com.apple.springboard";

struct InjectionReport {
  std::vector<std::string> loaded;    // device paths of the libraries loaded
  std::vector<std::string> problems;  // filters that could not be read, libraries that failed
  // Libraries whose filter targets SpringBoard but that did not load (device path and why):
  // SpringBoard runs without them.
  std::vector<std::string> failed;
};

// Whether a filter plist's contents target the bundle; `problem` says why a filter is unusable.
bool filterTargets(const std::vector<uint8_t>& plist, const std::string& bundle,
                   std::string* problem);

InjectionReport injectIntoSpringBoard();

}  // namespace host
