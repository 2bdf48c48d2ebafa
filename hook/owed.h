// What the saver owes the user, and every rule that sets or clears it.
//
// The saver lowers the radio on its own occasions (the lock, a reach through Wi-Fi, a
// schedule's off time) and must give back exactly what it took, at the occasion that owns the
// give-back. What it still owes is this record:
//
//   connectionLockOff  the rate is down on account of the lock; the unlock raises it
//   dataLockOff        cellular data is off on account of the lock; the unlock switches it on
//   wasWiFiLastConnection  the internet was last reached through Wi-Fi and the cellular side
//                      has not been given back since; the evaluation after the loss of that
//                      connection gives it back
//   wiFiRateOff        the Wi-Fi branch lowered the rate; a full raise raises it even with
//                      onlyData on
//   scheduleRateOff, scheduleDataOff  what the schedules that hold the radio took away
//   scheduleHolders    the schedules that hold the radio: the records whose off event fired
//                      since the last schedule on event, each as it was then
//
// The rules, each one operation below:
//
//  1. A lowering adds (lockLoweredRate, lockLoweredData, wiFiBranchLowered): a flag is set
//     when its switch-off answered YES, and never cleared by a lowering, so a second lock
//     while the radio is still down does not forget the first.
//  2. A switch-on settles (raiseRate, switchDataOn): raising the rate clears
//     connectionLockOff, wiFiRateOff and scheduleRateOff; switching data on clears
//     dataLockOff and scheduleDataOff. Every switch-on of the saver goes through these two,
//     so no flag outlives what it owed: a full raise pays the lock's debts too, and a later
//     unlock does not switch on data the user switched off after it.
//  3. The unlock pays the lock bookkeeping (payLockDebts): what the flags name, whatever
//     keepEDGE and onlyData say now. The restore and its retry ask what the unlock asks:
//     while the internet is reached through Wi-Fi nothing is restored, and the loss of that
//     connection pays instead (restoreWaitsForWiFiLoss).
//  4. A full raise (fullRaise: Wi-Fi switched off, its forced raise, the evaluation after a
//     Wi-Fi loss) raises the rate when the settings manage it (onlyData off) or the lock or the
//     Wi-Fi branch owes it, then switches data on.
//  5. The Wi-Fi record: a reach through Wi-Fi opens it (wiFiReached); the evaluation after the
//     loss settles it once it has given back or handed the debt to the lock
//     (wiFiRecordSettled). Switching Wi-Fi off settles it on every path of the Wi-Fi power
//     reaction, refused ones and a disabled master switch included, since that reaction and
//     its forced raise own the raise from then on (wiFiSwitchedOff); a record left open would
//     make a later report restore what was already given back. A forced raise that finds
//     Wi-Fi back on with the master switch on hands the raise it could not make back to the
//     record (forcedRaiseFoundWiFiOn): joined with internet, the loss of that connection
//     gives it back; otherwise the evaluation's restore branch runs at once, asking the guard
//     and retrying, since the loss was already reported when Wi-Fi went off.
//  6. Locked cases hand the debt to the unlock: with keepEDGE data comes on now and the rate
//     is left to the unlock (dataOnRateToUnlock); without it both are (bothToUnlock). The
//     rate is handed unless onlyData is on and the Wi-Fi branch does not owe it, or always
//     where the reaction says so.
//  7. forgetLockDebts (the lock controller's resetBooleans, sent after a schedule event)
//     clears the lock bookkeeping and wiFiRateOff.
//  8. A schedule's off event holds what it switched off (its switches answered YES) and
//     takes over the lock's debts and wiFiRateOff, which the reset after the event clears
//     (scheduleSwitchedOff). Its on event pays everything the schedules and the lock hold,
//     the rate even with the event's onlyData when a debt names it, and ends every hold
//     (scheduleSwitchOn).
//  9. When a re-plan leaves none of the holding records among the stored ones (deleted,
//     cleared, or its times or days changed), what they held is given back at once, without
//     asking the change guard, as schedules never ask it; while the internet is reached
//     through Wi-Fi the debt passes to the Wi-Fi record and the loss of that connection gives
//     it back, and while the phone is locked with lock handling on it passes to the lock
//     bookkeeping and the unlock gives it back (scheduleReplanned, giveBackScheduleHold).
//     Both hand-overs need the master switch on, since neither occasion switches without it;
//     with it off the hold is given back at once.
//     This is the one place where a settings load switches the radio.
// 10. A host that stops gives back everything at once (giveBackEverything, which the
//     host's kelvaneGiveBack request sends).
//
// Threads: the flags are atomic one-byte values (hook/atomic_boolean.h), written on the main
// thread and by the unlock restore's worker (payLockDebts, whose switch-ons settle them);
// beside each field, what the worker reads. scheduleHolders and the schedule operations belong
// to the main thread.
#pragma once

#include <vector>

#include "hook/atomic_boolean.h"
#include "platform/foundation/values.h"

namespace klv {

struct Owed {
  // Written on the main thread and by the unlock restore's worker, which also reads them.
  Flag connectionLockOff{NO};
  Flag dataLockOff{NO};
  // Written on the main thread only; also read by the unlock restore's worker.
  Flag wasWiFiLastConnection{NO};
  // Read on the main thread only; the unlock restore's worker clears them when it raises.
  Flag wiFiRateOff{NO};
  Flag scheduleRateOff{NO};
  Flag scheduleDataOff{NO};
  std::vector<Ref<NSDictionary>> scheduleHolders;  // main thread only

  // Nothing owed: every flag NO, no holder. Main thread, with no reaction running; the
  // operations below never call it except to give back everything (rule 10).
  void reset();
};

// The process-wide record: the Owed part of the runtime flags record (hook/flags.h).
Owed& owed();

// ---- Switching on (rules 2, 4) ----
void raiseRate();     // _KLVswitchOn3G, then settles every rate debt
void switchDataOn();  // _KLVswitchOnData, then settles every data debt
// Rule 4's rate half: raises when onlyData is off or the lock or the Wi-Fi branch owes it.
void raiseRateIfManagedOrOwed();
enum class RaiseOrder { RateFirst, DataFirst };
void fullRaise(RaiseOrder order);

// ---- Lock bookkeeping (rules 1, 3, 6, 7) ----
void lockLoweredRate(BOOL switchedOff);
void lockLoweredData(BOOL switchedOff);
bool lockOwes();
bool restoreWaitsForWiFiLoss();
void payLockDebts();
enum class RateToUnlock { UnlessOnlyData, Always };
void dataOnRateToUnlock(RateToUnlock rate);
void bothToUnlock();
void forgetLockDebts();

// ---- The Wi-Fi record (rules 1, 5) ----
void wiFiReached();
bool wiFiRecordOpen();
void wiFiRecordSettled();
void wiFiSwitchedOff();
void forcedRaiseFoundWiFiOn();
void wiFiBranchLowered(BOOL rateSwitchedOff);
// The newer group's Wi-Fi branch: cellular data off on a worker, beside the main thread. A
// data switch-on of the saver (switchDataOn, the host's give-back included) made after the
// call supersedes it: the worker then leaves data on, whichever of the two reaches the radio
// first. Main thread.
void switchDataOffInBackground();

// ---- Schedules (rules 8, 9) ----
void scheduleSwitchedOff(NSDictionary* record, BOOL dataSwitchedOff, BOOL rateSwitchedOff);
void scheduleSwitchOn(bool onlyData);
// After a re-plan with `programs` (nullptr when the settings hold none): gives back the hold
// when none of its records is stored any more.
void scheduleReplanned(const NSArray* programs);
void giveBackScheduleHold();
bool scheduleHoldsRadio();

// ---- Everything (rule 10) ----
// For a host that stops: the full raise of the radio switcher, whatever the settings and the
// change guard say (the rate up to the user's maximum, then data on), and every debt of the
// record cleared, the Wi-Fi record and the schedule holds included. Main thread. It cancels
// nothing that the reactions scheduled; kelvaneGiveBack (hook/hostrequests.cpp) also drops
// the pending lowerings, restores and retries.
void giveBackEverything();

}  // namespace klv
