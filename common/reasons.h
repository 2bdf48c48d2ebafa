// Why the hook library switched or held, in the words both sides use. The library's decision
// points name their occasion, the change guard names the first reason that holds, and the
// switch operations say what they set; the library writes all of it as debug trace texts
// (discarded on a phone, where no host installs a trace sink, and never written to the system
// log) with the functions below, and a host that installs a sink reads them back with parse().
// The texts (words separated by one blank; a blank or "%" inside a value is written "%20" or
// "%25"):
//
//   kelvane-why switch OP occasion=OCC [after=S] [record=N time=on|off] [retry=1]
//   kelvane-why held occasion=OCC [after=S] [retry=1] reason=R [app=ID] then=SEL in=S
//   kelvane-why skipped occasion=OCC [after=S] [retry=1] reason=R
//   kelvane-why status enabled=0|1 lock=0|1 locked=0|1 wifi=0|1 owes=LIST [plan=N]
//                      [held=SEL@DATE:R,...]
//
// switch: traced by Kelver's switch operations on the thread that switches, just before they
//   set anything (an operation that finds nothing to do sets nothing after its trace).
//   OP is rate-down, rate-up, data-off or data-on.
// OCC: lock (after= the lock delay), unlock, wifi-reached, wifi-lost, wifi-off, forced-raise,
//   schedule (record= the index of the record in `programs`, time= which of its times),
//   schedule-removed (what the schedules held, given back when their records went), host-stops
//   (everything given back before the host stops), or none (a switch outside any decision
//   point). retry=1: the decision is the delayed retry of a held one of the same occasion.
// held: the guard (or the tethering query) refused; R is the first reason that holds, in the
//   guard's order: mywi (the other vendor's tethering app shares the connection), call,
//   tethering, downloads, app (app= the marked application's bundle identifier), airplane,
//   facetime. then= the selector performed in= seconds later (kelvIt or revertKelver to try
//   again, turnOnDateLate for the forced raise).
// skipped: the decision changes nothing and is not tried again; R says why: charging (the
//   lowering after a lock, on external power with the charging setting on).
// status: the answer to `kelvaneStatus`, a method ("v@:") start-up adds to SpringBoard's
//   class, so that a host can ask what the library holds now: the master and lock switches,
//   whether it counts the phone as locked and on Wi-Fi, what it owes (a comma-separated list
//   of WHAT:OCCASION, WHAT being rate or data, OCCASION the one that gives it back: unlock,
//   wifi-lost or schedule (an on time); "none" when nothing is owed), the record of the armed
//   schedule event, and the held decisions whose retries it armed (SEL due at DATE, seconds
//   since 1970, held for R, "/ID" after R for the marked application's identifier).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane::why {

inline constexpr const char* kPrefix = "kelvane-why ";
inline constexpr const char* kStatusSelector = "kelvaneStatus";

// The decision points' occasions.
enum class Occasion {
  None,
  Lock,
  Unlock,
  WiFiReached,
  WiFiLost,
  WiFiOff,
  ForcedRaise,
  Schedule,
  ScheduleRemoved,  // the records that held the radio are no longer stored
  HostStops,        // the host asked for everything back before it stops
};

// The guard's reasons, in the order it checks them, then the reasons a decision is skipped.
enum class Reason { None, MyWi, Call, Tethering, Downloads, App, Airplane, FaceTime, Charging };

// What a switch operation sets: the maximum rate down or up, cellular data off or on.
enum class Operation { RateDown, RateUp, DataOff, DataOn };

// The word of an occasion, reason or operation in the texts ("wifi-lost", "mywi", "none",
// "rate-down" ...).
std::string_view word(Occasion occasion);
std::string_view word(Reason reason);
std::string_view word(Operation operation);
// The occasion, reason or operation a word names; nullopt for any other word.
std::optional<Occasion> occasionOf(std::string_view word);
std::optional<Reason> reasonOf(std::string_view word);
std::optional<Operation> operationOf(std::string_view word);

// A value as the texts carry it ("a b%" -> "a%20b%25"), and back.
std::string escape(std::string_view value);
std::string unescape(std::string_view text);
// Seconds as the texts carry them: at most three decimals, without trailing zeros.
std::string seconds(double value);

// The decision a switch or held text belongs to.
struct Decision {
  Occasion occasion = Occasion::None;
  long after = -1;   // the lock delay, for Occasion::Lock (left out when negative)
  long record = -1;  // the schedule record, for Occasion::Schedule
  bool onTime = false;
  bool retry = false;
};

// "kelvane-why switch OP occasion=..." of the switch operation `op` inside `decision`.
std::string switchText(Operation op, const Decision& decision);
// "kelvane-why held occasion=... reason=R ..." of a held decision. `app` names the marked
// application of Reason::App and is left out when empty.
std::string heldText(const Decision& decision, Reason reason, std::string_view app,
                     std::string_view then, double in);
// "kelvane-why skipped occasion=... reason=R" of a decision that changes nothing.
std::string skippedText(const Decision& decision, Reason reason);

// What the status text tells.
struct Snapshot {
  struct Debt {
    std::string what;  // rate or data
    Occasion until;    // the occasion that gives it back
  };
  struct Retry {
    std::string then;  // the selector
    double due = 0;    // seconds since 1970
    Reason reason = Reason::None;
    std::string app;
  };
  bool enabled = false, lock = false, locked = false, wifi = false;
  std::vector<Debt> owes;
  long plan = -1;  // the record of the armed schedule event; left out when negative
  std::vector<Retry> held;
};
std::string statusText(const Snapshot& snapshot);

// One text read back.
struct Text : Decision {
  enum Kind { Switch, Held, Skipped, Status } kind = Switch;
  std::string op;                // switch: the operation's word as written (operationOf)
  Reason reason = Reason::None;  // held, skipped
  std::string app;               // held for Reason::App
  std::string then;              // held: the selector performed later
  double in = 0;                 // held: seconds until then
  std::map<std::string, std::string, std::less<>> fields;  // every key=value, decoded
};
// Reads a trace text of the form above; nothing for any other trace. A word it does not know
// reads as Occasion::None or Reason::None, and stays in `fields` as written.
std::optional<Text> parse(std::string_view trace);
// The decoded value of `key` in `text`; empty when the text has none.
std::string_view field(const Text& text, std::string_view key);
// What a status text tells; nullopt for a text of another kind. Items of the owes and held
// lists that are not of their form are skipped; a word it does not know reads as none.
std::optional<Snapshot> snapshotOf(const Text& status);

}  // namespace kelvane::why
