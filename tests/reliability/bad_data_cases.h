// Damaged and hostile contents of the settings domain file, and what every reader must make of
// them: the hook library's loader, the simulated SpringBoard and the Preferences host all keep
// running, fall back on the defaults for what they cannot read, and log one line per read of a
// file that cannot be read.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bad {

// Where the device starts: Monday 2026-01-05 12:00 UTC, the simulator's default start.
inline constexpr const char* kStart = "2026-01-05 12:00:00";

// The settings the hook library ends up with after loading the file.
struct Expect {
  bool enabled = true;
  int delay = 5;
  bool onlyData = false;
  bool lockEnabled = false;
  bool lockEDGE = false;
  bool charging = false;
  std::string minRate = "automatic";  // automatic, 2G, 3G, 4G
  std::string maxRate = "automatic";
  // The schedule timer: "none", "VALUE at YYYY-MM-DD HH:MM:SS", or "unchecked" where the file
  // asks for times the schedule engine takes as the platform would (such as hour 700).
  std::string schedule = "none";
};

// One row of the table, written with designated initialisers; what a row leaves out keeps
// the value below:
//
//   {.name = "a file nobody may read", .make = ..., .unreadable = true, .dropPrivileges = true}
struct Case {
  std::string name;
  // Puts whatever stands in the domain file's place at `file` (its folder exists).
  std::function<void(const std::string& file)> make;
  // The file cannot be read or does not parse: every read logs one line.
  bool unreadable = false;
  // Nobody may read the file: the readers run as an unprivileged user.
  bool dropPrivileges = false;
  Expect expect = {};
  // The schedule list of the settings pane starts with a record (rather than the add row).
  bool firstRecord = false;
  // The Preferences host opens the schedule list. Its headless table makes a cell for every
  // row up front, which for 100,000 records takes minutes; that list is left out there.
  bool openSchedules = true;
  // The file cannot even be opened: a writer refuses to replace what it cannot read, so a
  // change made on a page is not saved (and the Preferences host says so).
  bool refusesWrites = false;
};

std::vector<Case> cases();

// The text `Expect` reads as, for comparing with what a reader reports.
std::string describe(const Expect& e);

// The log text of an unreadable domain file.
inline constexpr const char* kCannotBeRead = "com.zorvix.kelvane.plist cannot be read (";

// Whether the case runs: all of them, or those whose name holds $KELVANE_BAD_DATA_CASE.
bool selected(const Case& c);

// Prepares a device root for a case: the preferences folder, then the case's file. With
// `dropPrivileges` and a root user, hands the tree to the unprivileged user except the file.
void prepareRoot(const std::string& root, const Case& c);
// In a child about to read a case's domain: becomes the unprivileged user when the case asks.
void becomeReader(const Case& c);
// The unprivileged user the readers run as.
inline constexpr unsigned kNobody = 65534;

}  // namespace bad
