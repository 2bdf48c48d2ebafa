// Scenario files: the words of a line, the statements they make, and the checker that follows
// the script's time and the device's boot through a file before anything runs.
//
// The words and their values are read in scenario_words.cpp, the statements in
// scenario_statements.cpp, and the checker and whole files in scenario_checker.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"
#include "sim/device/device.h"

namespace scn {

// A problem of a line: an error keeps the file from running; a warning (a key the saver does
// not read, a value of the wrong type, a day token that is none) is reported and the file runs.
struct Error {
  int line = 0;
  std::string text;
  bool warning = false;
};

// Whether any of the problems is an error, not only a warning.
bool anyError(const std::vector<Error>& problems);
// The problems by line, errors and warnings in the order found within a line.
void sortByLine(std::vector<Error>& problems);
// The text without a UTF-8 byte order mark at its start.
std::string_view withoutByteOrderMark(std::string_view text);

// A local date and time of the device's zone (for time-of-day marks only the time is used).
struct LocalTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string iso() const;  // YYYY-MM-DDTHH:MM:SS
};

struct TimeMark {
  enum Kind { Relative, Absolute, TimeOfDay } kind = Relative;
  long long seconds = 0;  // Relative
  LocalTime local;        // Absolute and TimeOfDay
  std::string text;       // as written
};

// ---- Setup statements ----
struct SetSystem {
  std::string version;
};
struct SetZone {
  std::string name;
};
struct SetStart {
  LocalTime local;
};
struct SetTetheringBundle {
  bool present = true;
};
struct SetMonitor {
  bool available = true;
};
struct Boot {};

// ---- Device statements ----
struct Radio {
  std::optional<ct::Rate> max;
  std::optional<std::vector<ct::Rate>> supported;
  std::optional<bool> data;
};
struct WifiPower {
  bool on = true;
};
struct WifiJoin {
  bool internet = true;
};
struct WifiLeave {};
struct Lock {};
struct Unlock {};
struct LockState {
  int state = 0;
};
struct Power {  // ac on|off
  bool on = false;
};
struct Call {
  sim::CallState state = sim::CallState::None;
};
struct LockAfterCall {};
struct Airplane {
  bool on = false;
};
struct Tethering {
  bool on = false;
};
struct MyWiPresence {
  bool installed = false;
};
struct MyWiModeSwitch {
  sim::MyWiMode mode = sim::MyWiMode::WiFi;
  bool on = false;
};
struct Downloads {
  int count = 0;
};
struct App {
  std::string bundleId;
  int state = 0;
  std::optional<bool> switcher;
  std::optional<std::string> name;  // the name its Info.plist gives
};
struct FaceTime {
  int count = 0;
};
using PrefValue = std::variant<bool, long long, std::string>;
struct Prefs {
  std::vector<std::pair<std::string, PrefValue>> values;
};
struct ScheduleAdd {
  std::optional<std::string> on, off;
  std::optional<std::vector<std::string>> days;
};
struct ScheduleDelete {
  int index = 0;
};
struct ScheduleClear {};
struct Post {};

// ---- Expectations ----
struct ExpectRadio {
  std::optional<ct::Rate> max;
  std::optional<bool> data;
};
struct ExpectPending {
  std::string selector;
  enum When { Any, At, In } when = Any;
  LocalTime at;      // When::At
  long long in = 0;  // When::In, seconds
  double due = 0;    // resolved by the checker
  std::optional<std::string> value;
};
struct ExpectNoPending {
  std::string selector;
};
struct ExpectLog {
  std::string text;
  std::optional<int> count;
};
struct ExpectSets {
  std::optional<int> max, data;
};
struct MarkWindow {};
struct Status {};  // prints the phone's state and what Kelvane holds

struct TimeOnly {};  // a time mark alone

using Action = std::variant<SetSystem, SetZone, SetStart, SetTetheringBundle, SetMonitor, Boot,
                            Radio, WifiPower, WifiJoin, WifiLeave, Lock, Unlock, LockState, Power,
                            Call, LockAfterCall, Airplane, Tethering, MyWiPresence, MyWiModeSwitch,
                            Downloads, App, FaceTime, Prefs, ScheduleAdd, ScheduleDelete,
                            ScheduleClear, Post, ExpectRadio, ExpectPending, ExpectNoPending,
                            ExpectLog, ExpectSets, MarkWindow, Status, TimeOnly>;

// Whether the action is one of the statements T.
template <class... T>
bool holds(const Action& a) {
  return (std::holds_alternative<T>(a) || ...);
}

enum class Kind { Setup, Device, Expectation, TimeOnly };
Kind kindOf(const Action& action);

struct Statement {
  int line = 0;
  std::string text;  // as written, without the time mark
  std::optional<TimeMark> mark;
  Action action = TimeOnly{};
  // Filled in by the checker.
  double time = 0;          // the script's time when it runs (after boot)
  bool bootBefore = false;  // the device boots just before this statement
  bool preBoot = false;     // runs before an explicit boot, setting the starting state
};

// Splits a line into words and parses its statement. Blank and comment lines answer nothing;
// a malformed line appends one error and answers nothing. A statement that parses may append
// warnings about its values.
std::optional<Statement> parseLine(std::string_view line, int lineNo, std::vector<Error>& errors);

// Warnings about what a statement stores in the settings: `prefs` keys the saver does not read
// and values of a type it does not take, `schedule add` times and day tokens it cannot read.
std::vector<std::string> settingsWarnings(const Action& action);

// Parses the duration pieces of a relative mark ("5s", "2d7h30m"); false for anything else.
bool parseDuration(std::string_view text, long long& seconds);

struct Setup {
  std::string system = "8.1";
  std::string zone = "UTC";
  LocalTime start{2026, 1, 5, 12, 0, 0};
  int startLine = 0;
  bool tetheringBundle = true;
  bool monitor = true;
};

// Follows the script statement by statement: setup before boot, the boot point, and the
// script's current time, which it resolves every time mark against.
class Checker {
 public:
  // `live`: the script runs on the real clock (no start statement; the time is the clock's).
  explicit Checker(bool live = false);
  ~Checker();

  // Whether the statements to come hold an explicit boot (at `line`): until it, device
  // statements set the starting state.
  void expectBoot(int line) { bootLine_ = line; }
  // The device runs `version` whatever the script's `system` statements say (a test runs one
  // file under each system this way). Empty: the statements decide.
  void overrideSystem(std::string version);

  // Checks one statement, resolving its times, and appends its errors. `realNow` is the
  // clock's time in live mode.
  void check(Statement& st, std::vector<Error>& errors, double realNow = 0);
  // Boots at once (live mode, when no statement came); answers false if already booted.
  bool bootNow(double realNow, std::vector<Error>& errors);

  bool booted() const { return booted_; }
  double now() const { return now_; }
  double startTime() const { return start_; }
  const Setup& setup() const { return setup_; }
  // The calendar of the device's zone (valid once booted).
  const cal::Calendar& calendar() const { return *calendar_; }

 private:
  void boot(int line, std::vector<Error>& errors, double realNow);
  std::optional<double> resolve(const TimeMark& mark, int line, std::vector<Error>& errors);

  bool live_;
  std::string systemOverride_;
  int bootLine_ = 0;
  bool booted_ = false;
  Setup setup_;
  double start_ = 0;
  double now_ = 0;
  std::unique_ptr<cal::Calendar> calendar_;
};

struct Script {
  std::string name;
  std::vector<Statement> statements;
  Setup setup;
  double start = 0;
};

// The statements of the lines of `text`, numbered from `firstLine`, with the problems of each
// line (a byte order mark is skipped when `firstLine` is 1).
std::vector<Statement> parseLines(std::string_view text, int firstLine, std::vector<Error>& errors);
// Checks the statements in order, continuing the script the checker has followed so far.
void checkAll(Checker& checker, std::vector<Statement>& statements, std::vector<Error>& errors,
              double realNow = 0);

// Parses and checks a whole file; answers false with every error of the file, in line order
// with the warnings. A byte order mark at the start of the text is skipped.
bool parseScript(std::string_view text, Script& script, std::vector<Error>& errors);

// "YYYY-MM-DDTHH:MM:SS" of a date in a calendar.
std::string isoOf(const cal::Calendar& calendar, double date);

}  // namespace scn
