// Why the library switched or held: its decision points name their occasion, the change
// guard names the first reason that holds, and the switch operations say what they set. All
// of it travels as debug trace texts (sys::trace): discarded on a phone, where no host
// installs a trace sink, and never written to the system log. A host that installs a sink
// reads texts of these forms (words separated by one blank; a blank or "%" inside a value is
// written "%20" or "%25"):
//
//   kelvane-why switch OP occasion=OCC [after=S] [record=N time=on|off] [retry=1]
//   kelvane-why held occasion=OCC [after=S] [retry=1] reason=R [app=ID] then=SEL in=S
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
//   point). retry=1: the decision is the delayed retry of a held one of the same occasion (the
//   evaluation retrying a give-back the forced raise held names forced-raise).
// held: the guard (or the tethering query) refused; R is the first reason that holds, in the
//   guard's order: mywi (the other vendor's tethering app shares the connection), call,
//   tethering, downloads, app (app= the marked application's bundle identifier), airplane,
//   facetime. then= the selector performed in= seconds later (kelvIt or revertKelver to try
//   again, turnOnDateLate for the forced raise).
// status: the answer to `kelvaneStatus`, a method ("v@:") start-up adds to SpringBoard's
//   class, so that a host can ask what the library holds now: the master and lock switches,
//   whether it counts the phone as locked and on Wi-Fi, what it owes (a comma-separated list
//   of WHAT:OCCASION, WHAT being rate or data, OCCASION the one that gives it back: unlock,
//   wifi-lost or schedule (an on time); "none" when nothing is owed; hook/owed.h keeps the
//   debts), the record of the armed schedule event, and the
//   held decisions whose retries it armed (SEL due at DATE, seconds since 1970, held for R).
#pragma once

#include "platform/runtime/runtime.h"

namespace klv::why {

inline constexpr const char* kPrefix = "kelvane-why ";
inline constexpr const char* kStatusSelector = "kelvaneStatus";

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

// The decision points that arm retries of themselves (or, for the Wi-Fi power reaction, the
// forced raise), and whose later runs are recognised as retries.
enum class Point { Lowering, Restore, Evaluation, PowerOff, Count };

// The guard's reasons, in the order it checks them.
enum class Reason { None, MyWi, Call, Tethering, Downloads, App, Airplane, FaceTime };

// Marks what the calling thread switches, while it lives, as done for `occasion` at `point`
// (Point::Count for decisions that are never retried). `detail` is the lock delay for
// Occasion::Lock and the record index for Occasion::Schedule. A run that comes when a retry
// armed by held() for the same point falls due is marked as that retry. Without a trace sink
// it does nothing, as do the functions below.
class For {
 public:
  For(Occasion occasion, Point point, long detail = -1, bool onTime = false);
  ~For();
  For(const For&) = delete;
  For& operator=(const For&) = delete;

 private:
  bool engaged_ = false;
  Occasion previous_ = Occasion::None;
  long previousDetail_ = -1;
  bool previousRetry_ = false, previousOnTime_ = false;
};

// Kelver's switch operations: "rate-down", "rate-up", "data-off", "data-on".
void switching(const char* op);
// The change guard's answer: the first reason that holds (Reason::None when it allows).
// Answers NO when a reason holds, so that the guard can return it.
BOOL guardSays(Reason reason, const char* app = nullptr);
// The decision of the calling thread's occasion is held: the guard's last answer on this
// thread says why (tethering when the guard allowed and the tethering query refused);
// `then` is performed `in` seconds later.
void held(Point point, const char* then, double in);
// The schedule engine armed its timer for the event of record `index`.
void planned(long index);
long plannedRecord();

// Adds `kelvaneStatus` to SpringBoard's class (start-up).
void addStatusMethod();

}  // namespace klv::why
