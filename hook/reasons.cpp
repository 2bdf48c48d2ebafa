#include "hook/reasons.h"

#include <cmath>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "hook/flags.h"
#include "hook/helpers.h"
#include "platform/foundation/runloop.h"

namespace klv::why {
namespace {

using kelvane::why::Decision;
using kelvane::why::Snapshot;

// What one thread is doing: the decision it is inside of, and the guard's last answer on it.
// Kept in a table rather than in thread-local storage, which a library loaded with dlopen
// would have to allocate on every thread that runs its code.
struct ThreadState {
  Decision context;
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
  Decision last;  // the last decision entered on any thread
  Armed armed[static_cast<int>(Point::Count)];
  long planned = -1;
  std::map<std::thread::id, ThreadState> threads;

  ThreadState& mine() { return threads[std::this_thread::get_id()]; }
};

Shared& shared() {
  static Shared* s = new Shared;  // lives for the whole process
  return *s;
}

bool near(double t, double due) {
  // A retry fires at its due time on the virtual clock, and a little after it on the real one.
  return clk::isVirtual() ? std::fabs(t - due) < 1e-3 : t > due - 0.01 && t < due + 2.0;
}

void status(id, SEL) {
  if (!sys::traceEnabled()) return;
  Flags& f = flags();
  Snapshot snapshot;
  auto owe = [&snapshot](bool owed, const char* what, Occasion until) {
    if (owed) snapshot.owes.push_back(Snapshot::Debt{what, until});
  };
  // What hook/owed.h records, each debt with the occasion that gives it back.
  owe(is(f.connectionLockOff), "rate", Occasion::Unlock);
  owe(is(f.dataLockOff), "data", Occasion::Unlock);
  const bool wiFiOpen = is(f.wasWiFiLastConnection);
  owe(wiFiOpen, "data", Occasion::WiFiLost);
  owe(!is(f.connectionLockOff) && (is(f.wiFiRateOff) || (wiFiOpen && !is(f.onlyData))), "rate",
      Occasion::WiFiLost);
  owe(is(f.scheduleRateOff), "rate", Occasion::Schedule);
  owe(is(f.scheduleDataOff), "data", Occasion::Schedule);
  snapshot.enabled = is(f.KLVEnabled);
  snapshot.lock = is(f.lockEnabledKLV);
  snapshot.locked = is(f.deviceIsLocked) || awayLocked();
  snapshot.wifi = is(f.viaWiFi);
  {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    NSTimer* timer = kelver()->scheduleTimer();
    if (timer && timer->isValid() && s.planned >= 0) snapshot.plan = s.planned;
    const double now = clk::now();
    for (const Armed& a : s.armed) {
      if (a.due < now - 1e-3) continue;
      snapshot.held.push_back(Snapshot::Retry{a.then, a.due, a.reason, a.app});
    }
  }
  sys::trace(kelvane::why::statusText(snapshot));
}

}  // namespace

For::For(Occasion occasion, Point point, long detail, bool onTime) {
  // Without a trace sink (on a phone) nothing is kept.
  engaged_ = sys::traceEnabled();
  if (!engaged_) return;
  Decision c;
  c.occasion = occasion;
  if (occasion == Occasion::Lock) c.after = detail;
  if (occasion == Occasion::Schedule) c.record = detail;
  c.onTime = onTime;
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
  Decision& mine = s.mine().context;
  previous_ = mine;
  mine = c;
}

For::~For() {
  if (!engaged_) return;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.mine().context = previous_;
}

void switching(kelvane::why::Operation op) {
  if (!sys::traceEnabled()) return;
  Decision c;
  {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    c = s.mine().context;
    // Work a decision started on a worker thread of its own belongs to that decision; on the
    // main thread a switch outside every decision names none.
    if (c.occasion == Occasion::None && !RunLoop::isMainThread()) c = s.last;
  }
  sys::trace(kelvane::why::switchText(op, c));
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
  Decision context;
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
  sys::trace(kelvane::why::heldText(context, reason, app, then, in));
}

void skipped(Reason reason) {
  if (!sys::traceEnabled()) return;
  Decision context;
  {
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    context = s.mine().context;
  }
  sys::trace(kelvane::why::skippedText(context, reason));
}

void forget(Point point) {
  if (!sys::traceEnabled() || point == Point::Count) return;
  Shared& s = shared();
  std::lock_guard lock(s.mutex);
  s.armed[static_cast<int>(point)] = Armed{};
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
