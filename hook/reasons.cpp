#include "hook/reasons.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "hook/hooks.h"

namespace klv::why {
namespace {

struct Context {
  Occasion occasion = Occasion::None;
  long detail = -1;
  bool retry = false;
  bool onTime = false;
};

// What one thread is doing: the decision it is inside of, and the guard's last answer on it.
// Kept in a table rather than in thread-local storage, which a library loaded with dlopen
// would have to allocate on every thread that runs its code.
struct ThreadState {
  Context context;
  Reason reason = Reason::None;
  std::string app;
};

// A retry a held decision armed.
struct Armed {
  double due = -1;
  Reason reason = Reason::None;
  std::string app;
  const char* then = "";
  Occasion occasion = Occasion::None;  // the occasion of the held decision
};

struct Shared {
  std::mutex mutex;
  Context last;  // the last decision entered on any thread
  Armed armed[static_cast<int>(Point::Count)];
  long planned = -1;
  std::map<std::thread::id, ThreadState> threads;

  ThreadState& mine() { return threads[std::this_thread::get_id()]; }
};

Shared& shared() {
  static Shared* s = new Shared;  // lives for the whole process
  return *s;
}

const char* occasionName(Occasion o) {
  switch (o) {
    case Occasion::None:
      return "none";
    case Occasion::Lock:
      return "lock";
    case Occasion::Unlock:
      return "unlock";
    case Occasion::WiFiReached:
      return "wifi-reached";
    case Occasion::WiFiLost:
      return "wifi-lost";
    case Occasion::WiFiOff:
      return "wifi-off";
    case Occasion::ForcedRaise:
      return "forced-raise";
    case Occasion::Schedule:
      return "schedule";
    case Occasion::ScheduleRemoved:
      return "schedule-removed";
    case Occasion::HostStops:
      return "host-stops";
  }
  return "none";
}

const char* reasonName(Reason r) {
  switch (r) {
    case Reason::None:
      return "none";
    case Reason::MyWi:
      return "mywi";
    case Reason::Call:
      return "call";
    case Reason::Tethering:
      return "tethering";
    case Reason::Downloads:
      return "downloads";
    case Reason::App:
      return "app";
    case Reason::Airplane:
      return "airplane";
    case Reason::FaceTime:
      return "facetime";
  }
  return "none";
}

// A value as the texts carry it: blanks and "%" escaped.
std::string value(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == ' ') {
      out += "%20";
    } else if (c == '%') {
      out += "%25";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  std::string s = buf;
  while (s.back() == '0') s.pop_back();
  if (s.back() == '.') s.pop_back();
  return s;
}

// " occasion=OCC ..." of a decision.
std::string occasionFields(const Context& c) {
  std::string s = std::string(" occasion=") + occasionName(c.occasion);
  if (c.occasion == Occasion::Lock && c.detail >= 0) s += " after=" + std::to_string(c.detail);
  if (c.occasion == Occasion::Schedule) {
    s += " record=" + std::to_string(c.detail) + (c.onTime ? " time=on" : " time=off");
  }
  if (c.retry) s += " retry=1";
  return s;
}

bool near(double t, double due) {
  // A retry fires at its due time on the virtual clock, and a little after it on the real one.
  return clk::isVirtual() ? std::fabs(t - due) < 1e-3 : t > due - 0.01 && t < due + 2.0;
}

void status(id, SEL) {
  if (!sys::traceEnabled()) return;
  Flags& f = flags();
  std::string owes;
  auto owe = [&owes](bool owed, const char* what) {
    if (owed) owes += (owes.empty() ? "" : ",") + std::string(what);
  };
  // What hook/owed.h records, each debt with the occasion that gives it back.
  owe(is(f.connectionLockOff), "rate:unlock");
  owe(is(f.dataLockOff), "data:unlock");
  const bool wiFiOpen = is(f.wasWiFiLastConnection);
  owe(wiFiOpen, "data:wifi-lost");
  owe(!is(f.connectionLockOff) && (is(f.wiFiRateOff) || (wiFiOpen && !is(f.onlyData))),
      "rate:wifi-lost");
  owe(is(f.scheduleRateOff), "rate:schedule");
  owe(is(f.scheduleDataOff), "data:schedule");
  std::string text = std::string(kPrefix) + "status enabled=" + (is(f.KLVEnabled) ? "1" : "0") +
                     " lock=" + (is(f.lockEnabledKLV) ? "1" : "0") +
                     " locked=" + (is(f.deviceIsLocked) || awayLocked() ? "1" : "0") +
                     " wifi=" + (is(f.viaWiFi) ? "1" : "0") +
                     " owes=" + (owes.empty() ? "none" : owes);
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  NSTimer* timer = kelver()->scheduleTimer();
  if (timer && timer->isValid() && s.planned >= 0) text += " plan=" + std::to_string(s.planned);
  std::string held;
  const double now = clk::now();
  for (const Armed& a : s.armed) {
    if (a.due < now - 1e-3) continue;
    held += (held.empty() ? "" : ",") + std::string(a.then) + "@" + number(a.due) + ":" +
            reasonName(a.reason) + (a.app.empty() ? "" : "/" + value(a.app));
  }
  if (!held.empty()) text += " held=" + held;
  sys::trace(text);
}

}  // namespace

For::For(Occasion occasion, Point point, long detail, bool onTime) {
  // Without a trace sink (on a phone) nothing is kept.
  engaged_ = sys::traceEnabled();
  if (!engaged_) return;
  Context c{occasion, detail, false, onTime};
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  if (point != Point::Count) {
    Armed& a = s.armed[static_cast<int>(point)];
    if (a.due >= 0 && near(clk::now(), a.due)) {
      // The forced raise is an occasion of its own, not a retry of the Wi-Fi switch-off; a
      // retry of the give-back it held is still the forced raise's.
      c.retry = occasion != Occasion::ForcedRaise;
      if (a.occasion == Occasion::ForcedRaise) c.occasion = Occasion::ForcedRaise;
      a = Armed{};
    }
  }
  s.last = c;
  Context& mine = s.mine().context;
  previous_ = mine.occasion;
  previousDetail_ = mine.detail;
  previousRetry_ = mine.retry;
  previousOnTime_ = mine.onTime;
  mine = c;
}

For::~For() {
  if (!engaged_) return;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.mine().context = Context{previous_, previousDetail_, previousRetry_, previousOnTime_};
}

void switching(const char* op) {
  if (!sys::traceEnabled()) return;
  Context c;
  {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    c = s.mine().context;
    // Work a decision started on a worker thread of its own belongs to that decision; on the
    // main thread a switch outside every decision names none.
    if (c.occasion == Occasion::None && !RunLoop::isMainThread()) c = s.last;
  }
  sys::trace(std::string(kPrefix) + "switch " + op + occasionFields(c));
}

BOOL guardSays(Reason reason, const char* app) {
  if (sys::traceEnabled()) {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    ThreadState& mine = s.mine();
    mine.reason = reason;
    mine.app = app ? app : "";
  }
  return reason == Reason::None ? YES : NO;
}

void held(Point point, const char* then, double in) {
  if (!sys::traceEnabled()) return;
  Reason reason;
  std::string app;
  Context context;
  {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    const ThreadState& mine = s.mine();
    // Only the tethering query refuses after a guard that allowed.
    reason = mine.reason == Reason::None ? Reason::Tethering : mine.reason;
    if (reason == Reason::App) app = mine.app;
    context = mine.context;
    if (point != Point::Count) {
      s.armed[static_cast<int>(point)] =
          Armed{clk::now() + in, reason, app, then, context.occasion};
    }
  }
  std::string text =
      std::string(kPrefix) + "held" + occasionFields(context) + " reason=" + reasonName(reason);
  if (!app.empty()) text += " app=" + value(app);
  text += std::string(" then=") + then + " in=" + number(in);
  sys::trace(text);
}

void planned(long index) {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.planned = index;
}

long plannedRecord() {
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  return s.planned;
}

void addStatusMethod() {
  if (Class springBoard = objc_getClass("SpringBoard")) {
    class_addMethod(springBoard, sel_registerName(kStatusSelector), reinterpret_cast<IMP>(status),
                    "v@:");
  }
}

}  // namespace klv::why
