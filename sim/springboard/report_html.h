// The HTML report of a run: one self-contained page (inline style, inline SVG and a small
// inline script; no network access, no other file) with the legend at the top, then one
// section per scenario file: a row per local day, drawn at the day's real length (23 or 25
// hours on a change of clock, which is marked), with lanes for the lock, Wi-Fi, calls, guard
// holds, the maximum rate, cellular data, schedule switches and settings changes (a lane with
// nothing in the whole run is left out, and a line says which), the energy of each day with
// and without Kelvane split into its parts, and the summary (beside the days on a wide screen,
// below them on a narrow one). Hovering or tapping a change or a stretch shows its reason.
// The layout scales to the window from 360 px up; a dark style follows the reader's setting.
//
// The page's script marks the root element with data-kelvane-report="ready" when it has set
// up the handlers without an error, and with "error: TEXT" otherwise; it also notes what the
// browser laid out (data-window, data-widest, data-last-inside, data-day-hours) for tests.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "sim/springboard/energy.h"
#include "sim/springboard/record.h"

namespace sim {

struct HtmlFacts {
  std::string name;                  // the scenario file
  std::vector<std::string> summary;  // the summary lines
  size_t maxDays = 100;              // rows drawn at most (the summary covers the whole run)
  // Settings changes: the time and the statement (`prefs ...`, `schedule ...`).
  std::vector<std::pair<double, std::string>> settings;
  // With --energy: the energy of each local day, with and without Kelvane.
  std::vector<Energy> withDays, withoutDays;
};

// One file's section, for a record that has ended and kept its spans.
std::string reportSection(const RunRecord& record, const HtmlFacts& facts);
// The page around the sections of one or more files.
std::string reportPage(const std::string& title, const std::vector<std::string>& sections);
// The page of one file.
std::string reportHtml(const RunRecord& record, const HtmlFacts& facts);
// HTML text escaping (&, <, >, " and ').
std::string escapeHtml(const std::string& text);

}  // namespace sim
