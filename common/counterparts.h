// What the saver asks about on the phone that a Linux phone has no counterpart of. None of
// these ever holds a switch there: kelvane-settings shows the row about one (when the pages
// have a row for it) as having no effect, and kelvaned's documentation lists them.
#pragma once

#include <array>
#include <string_view>

namespace kelvane {

struct NoLinuxCounterpart {
  std::string_view what;  // as a sentence names it
  std::string_view row;   // the caption of the settings row about it, or empty
  std::string_view note;  // what that row says on a Linux phone
};

inline constexpr std::array<NoLinuxCounterpart, 4> kNoLinuxCounterpart = {{
    {.what = "marked applications",
     .row = "Applications",
     .note = "No effect on a Linux phone: marked applications never hold a switch there"},
    {.what = "FaceTime audio calls", .row = "", .note = ""},
    {.what = "the other vendor's tethering app", .row = "", .note = ""},
    {.what = "downloads", .row = "", .note = ""},
}};

// The entry whose row has this caption, or nullptr.
inline const NoLinuxCounterpart* noLinuxCounterpartForRow(std::string_view caption) {
  if (caption.empty()) return nullptr;
  for (const NoLinuxCounterpart& c : kNoLinuxCounterpart) {
    if (c.row == caption) return &c;
  }
  return nullptr;
}

}  // namespace kelvane
