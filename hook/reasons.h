// Why the library switched or held: its decision points name their occasion, the change
// guard names the first reason that holds, and the switch operations say what they set. The
// texts, their words and their reading back are common/reasons.h; this is where the library
// keeps what each thread is inside of and writes the texts to the debug trace (sys::trace).
#pragma once

#include "common/reasons.h"
#include "platform/runtime/runtime.h"

namespace klv::why {

using kelvane::why::kPrefix;
using kelvane::why::kStatusSelector;
using kelvane::why::Occasion;
using kelvane::why::Reason;

// The decision points that arm retries of themselves (or, for the Wi-Fi power reaction, the
// forced raise), and whose later runs are recognised as retries.
enum class Point { Lowering, Restore, Evaluation, PowerOff, Count };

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
  kelvane::why::Decision previous_;
};

// Kelver's switch operations, traced just before they set anything.
void switching(kelvane::why::Operation op);
// The change guard's answer: the first reason that holds (Reason::None when it allows).
// Answers NO when a reason holds, so that the guard can return it.
BOOL guardSays(Reason reason, const char* app = nullptr);
// The decision of the calling thread's occasion is held: the guard's last answer on this
// thread says why (tethering when the guard allowed and the tethering query refused);
// `then` is performed `in` seconds later.
void held(Point point, const char* then, double in);
// The decision of the calling thread's occasion is skipped: it changes nothing, for `reason`,
// and is not tried again.
void skipped(Reason reason);
// The retry held() armed for `point` was cancelled: a later run at its due time is not that
// retry, and the status no longer lists it.
void forget(Point point);
// The schedule engine armed its timer for the event of record `index`.
void planned(long index);
long plannedRecord();

// Adds `kelvaneStatus` to SpringBoard's class (start-up).
void addStatusMethod();

}  // namespace klv::why
