// The rules of what the saver owes; hook/owed.h lists them.
#include "hook/owed.h"

#include <atomic>

#include "hook/flags.h"
#include "hook/helpers.h"
#include "hook/reasons.h"
#include "platform/foundation/runloop.h"

namespace klv {
namespace {
// The saver's data switch-ons so far; any thread. A data switch-off started on a worker
// before one of them is superseded by it.
std::atomic<uint64_t> dataSwitchOns{0};
}  // namespace

// ---- Switching on ----

void raiseRate() {
  // switchOn3G returns nothing to test, so the debts below are cleared whatever came of the
  // switch.
  kelver()->switchOn3G();
  Owed& o = owed();
  set(o.connectionLockOff, false);
  set(o.wiFiRateOff, false);
  set(o.scheduleRateOff, false);
}

void switchDataOn() {
  dataSwitchOns.fetch_add(1);
  kelver()->switchOnData();
  set(owed().dataLockOff, false);
  set(owed().scheduleDataOff, false);
}

void raiseRateIfManagedOrOwed() {
  Owed& o = owed();
  // scheduleRateOff is left out of this test: with onlyData on and only a schedule holding the
  // rate down, a full raise leaves the rate to the schedule's on event or to giveBackScheduleHold.
  if (is(flags().onlyData) && !is(o.connectionLockOff) && !is(o.wiFiRateOff)) return;
  raiseRate();
}

void fullRaise(RaiseOrder order) {
  // The order changes only which switch comes first: switchDataOn clears data flags alone, so the
  // rate decision comes out the same either way.
  if (order == RaiseOrder::DataFirst) {
    switchDataOn();
    raiseRateIfManagedOrOwed();
  } else {
    raiseRateIfManagedOrOwed();
    switchDataOn();
  }
}

// ---- Lock bookkeeping ----

void lockLoweredRate(BOOL switchedOff) {
  if (switchedOff == YES) set(owed().connectionLockOff, true);
}

void lockLoweredData(BOOL switchedOff) {
  if (switchedOff == YES) set(owed().dataLockOff, true);
}

bool lockOwes() {
  return is(owed().dataLockOff) || is(owed().connectionLockOff);
}

bool restoreWaitsForWiFiLoss() {
  // Being on Wi-Fi is not enough: once the record is settled, no later loss would pay the lock's
  // debts, so the unlock must.
  return is(flags().viaWiFi) && wiFiRecordOpen();
}

void payLockDebts() {
  Owed& o = owed();
  if (is(o.connectionLockOff)) raiseRate();
  if (is(o.dataLockOff)) switchDataOn();
}

namespace {
// The rate half of a locked case: the unlock raises it, unless the settings leave the rate
// alone and no lowering of the Wi-Fi branch is still owed.
void rateToUnlock(RateToUnlock rate) {
  if (rate == RateToUnlock::Always || !is(flags().onlyData) || is(owed().wiFiRateOff)) {
    set(owed().connectionLockOff, true);
  }
}
}  // namespace

void dataOnRateToUnlock(RateToUnlock rate) {
  // This also clears dataLockOff, so the unlock finds at most a rate debt.
  switchDataOn();
  rateToUnlock(rate);
}

void bothToUnlock() {
  set(owed().dataLockOff, true);
  rateToUnlock(RateToUnlock::UnlessOnlyData);
}

void forgetLockDebts() {
  Owed& o = owed();
  set(o.dataLockOff, false);
  set(o.connectionLockOff, false);
  set(o.wiFiRateOff, false);
}

// ---- The Wi-Fi record ----

void wiFiReached() {
  set(owed().wasWiFiLastConnection, true);
}

bool wiFiRecordOpen() {
  return owed().wasWiFiLastConnection.load() == YES;
}

void wiFiRecordSettled() {
  set(owed().wasWiFiLastConnection, false);
}

void wiFiSwitchedOff() {
  set(owed().wasWiFiLastConnection, false);
}

void forcedRaiseFoundWiFiOn() {
  set(owed().wasWiFiLastConnection, true);
}

void switchDataOffInBackground() {
  const uint64_t before = dataSwitchOns.load();
  RunLoop::startWorker([before] {
    if (dataSwitchOns.load() != before) return;  // a switch-on came before it began
    kelver()->switchOffData();
    // A switch-on counted before this check may have reached the radio before this
    // switch-off did: it wins, so data is on again whatever the order of the two.
    if (dataSwitchOns.load() != before) kelver()->switchOnData();
  });
}

void wiFiBranchLowered(BOOL rateSwitchedOff) {
  if (rateSwitchedOff == YES) set(owed().wiFiRateOff, true);
}

// ---- Schedules ----

void scheduleSwitchedOff(NSDictionary* record, BOOL dataSwitchedOff, BOOL rateSwitchedOff) {
  Owed& o = owed();
  // The reset after the event forgets the lock's debts: the hold takes them over.
  if (dataSwitchedOff == YES || is(o.dataLockOff)) set(o.scheduleDataOff, true);
  // Must run before forgetLockDebts clears these flags. Example: the lock lowered the rate, then
  // the off event's switch answers NO; connectionLockOff still moves the debt into
  // scheduleRateOff.
  if (rateSwitchedOff == YES || is(o.connectionLockOff) || is(o.wiFiRateOff)) {
    set(o.scheduleRateOff, true);
  }
  forgetLockDebts();
  // A schedule that fires twice is listed twice, which is harmless: one match is enough in
  // scheduleReplanned, and the holders are only ever cleared together.
  if (record) o.scheduleHolders.emplace_back(record);
}

void scheduleSwitchOn(bool onlyData) {
  Owed& o = owed();
  // Read before raiseRate, which clears all three. With onlyData on, scheduleRateOff alone is
  // enough to raise the rate; with none set, only data is switched on.
  const bool rateOwed = is(o.connectionLockOff) || is(o.wiFiRateOff) || is(o.scheduleRateOff);
  if (!onlyData || rateOwed) raiseRate();
  switchDataOn();
  o.scheduleHolders.clear();
}

namespace {

// The same schedule: equal times and days (an absent key equals only an absent key).
bool sameSchedule(const NSDictionary& a, const NSDictionary& b) {
  // Other keys are not compared, so a record changed only in those still counts as stored and
  // keeps its hold.
  for (const char* key : {"onTime", "offTime", "days"}) {
    if (!isEqual(a.objectForKey(key), b.objectForKey(key))) return false;
  }
  return true;
}

bool stored(const NSDictionary& holder, const NSArray* programs) {
  if (!programs) return false;
  for (const auto& item : programs->items()) {
    auto* record = objc::as<NSDictionary>(item.get());
    if (record && sameSchedule(holder, *record)) return true;
  }
  return false;
}

}  // namespace

void scheduleReplanned(const NSArray* programs) {
  const auto& holders = owed().scheduleHolders;
  if (holders.empty()) return;
  for (const auto& holder : holders) {
    // One surviving holder keeps the whole hold, because the two flags do not record which
    // schedule took what.
    if (stored(*holder, programs)) return;
  }
  giveBackScheduleHold();
}

void giveBackScheduleHold() {
  Owed& o = owed();
  o.scheduleHolders.clear();
  const bool rate = is(o.scheduleRateOff), data = is(o.scheduleDataOff);
  if (!rate && !data) return;
  set(o.scheduleRateOff, false);
  set(o.scheduleDataOff, false);
  Flags& f = flags();
  // The hold passes on only to an occasion that will give it back: the evaluation after the
  // Wi-Fi loss and the lock's lowering both stop while the master switch is off, and an unlock
  // made on Wi-Fi leaves its restore to that evaluation.
  const bool masterOn = is(f.KLVEnabled);
  if (masterOn && reachingThroughWiFi()) {
    trace("Kelvane: schedule hold passed to Wi-Fi");
    wiFiReached();
    if (rate) set(o.wiFiRateOff, true);
    return;
  }
  const bool locked = systemVersion() < 7.0f ? awayLocked() : is(f.deviceIsLocked);
  if (masterOn && is(f.lockEnabledKLV) && locked && !(is(f.ignoreCharging) && onAC())) {
    trace("Kelvane: schedule hold passed to the lock");
    if (rate) set(o.connectionLockOff, true);
    if (data) set(o.dataLockOff, true);
    return;
  }
  trace("Kelvane: schedule hold given back");
  why::For why(why::Occasion::ScheduleRemoved, why::Point::Count);
  if (rate) raiseRate();
  if (data) switchDataOn();
}

bool scheduleHoldsRadio() {
  return !owed().scheduleHolders.empty();
}

// ---- Everything ----

void giveBackEverything() {
  trace("Kelvane: giving back");
  why::For why(why::Occasion::HostStops, why::Point::Count);
  Owed& o = owed();
  raiseRate();
  switchDataOn();
  o.reset();
}

}  // namespace klv
