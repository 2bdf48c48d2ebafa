// The HTML report of a run: one self-contained page (inline style, inline SVG and a small
// inline script; no network access, no other file) with a picture of the run, one row per
// local day and one lane each for the lock, Wi-Fi, calls, guard holds, the maximum rate,
// cellular data and schedule switches, and the summary beside it. Hovering a change shows
// the reason the hook library gave for it.
//
// The page's script marks the root element with data-kelvane-report="ready" when it has set
// up the hover handlers without an error, and with "error: TEXT" otherwise.
#pragma once

#include <string>
#include <vector>

#include "sim/springboard/record.h"

namespace sim {

struct HtmlFacts {
  std::string name;                  // the scenario file
  std::vector<std::string> summary;  // the summary lines
  size_t maxDays = 100;              // rows drawn at most (the summary covers the whole run)
};

// The page, for a record that has ended and kept its spans.
std::string reportHtml(const RunRecord& record, const HtmlFacts& facts);
// HTML text escaping (&, <, >, " and ').
std::string escapeHtml(const std::string& text);

}  // namespace sim
