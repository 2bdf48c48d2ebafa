// Two models the soak's invariants check the hook library against, kept apart from the
// scenario runner so that tests can feed them timelines of their own.
//
// UserSwitchOffs, for the invariant that the saver never undoes the user at a moment of its
// own choosing: a switch-off made from outside (a radio statement that switches data off or
// lowers the maximum rate) may be switched back on by the saver only at an occasion on which
// it raises:
// - a schedule's on time, and the give-back of a removed schedule's hold;
// - Wi-Fi switched off, and the forced raise 20 seconds after a refused switch-off (one that
//   finds Wi-Fi back on gives back through the evaluation's restore branch, whose retries
//   count as evaluations after a Wi-Fi loss, or, joined with internet, leaves it to the loss
//   of that connection; while locked it hands to the unlock what it does not switch on);
// - the evaluation after the loss of a Wi-Fi connection through which the internet was
//   reached (Wi-Fi still on), and its retries, until one of them runs unrefused with the
//   master switch on;
// - an unlock or its retry, for what the lock bookkeeping owes: what a lock lowered, and what
//   a Wi-Fi switch-off, a Wi-Fi loss, a forced raise or a give-back while locked handed to it,
//   less what any
//   switch-on gave back since and what a schedule event's reset took over.
// The switching a timeline line belongs to is the occasion whose trace text last started on
// the thread that wrote it.
//
// ScheduleHolds, for the restore invariant: the schedules that hold the radio are those
// whose off event fired since the last on event, each as the record it was then; they hold
// while one of them is still stored. The model cannot tell which of several records with the
// same off time fired, so it counts them all (and every record when the time fell into a
// daylight-saving gap): it may see a hold where there is none, never the other way round.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"
#include "sim/springboard/scenario.h"

namespace soak {

// A timeline line as the thread that wrote it wrote it: "radio", "log" or "trace" and the text.
struct TimelineLine {
  std::thread::id thread;
  std::string kind;
  std::string text;
};

struct Undone {
  std::string message;
  std::string expectation;  // a statement that fails under kelvane-sim where it shows
};

class UserSwitchOffs {
 public:
  // `powerRaiseUndoes` counts the Wi-Fi power reaction's raise as undoing the user: a planted
  // fault for testing the soak itself.
  explicit UserSwitchOffs(bool powerRaiseUndoes = false) : powerRaiseUndoes_(powerRaiseUndoes) {}

  // A radio statement after boot, before it runs, with the radio as it was.
  void userRadio(const scn::Radio& r, const ct::RadioState& before, const std::string& time);
  // Around a statement: whether the phone reached the internet through Wi-Fi before and after
  // it, and whether Wi-Fi is powered after it.
  void connection(bool onWiFiBefore, bool onWiFiAfter, bool wifiPowerAfter);

  struct State {
    bool locked = false;  // the device, after the statement
    bool masterOn = true;
    bool onWiFi = false;  // reaching the internet through Wi-Fi, after the statement
    bool wifiPower = true;
    double now = 0;
    const cal::Calendar* calendar = nullptr;  // for the local time in a message
  };
  // The lines one statement wrote, in order. Answers the first switch-back that no occasion
  // allows.
  std::optional<Undone> lines(const std::vector<TimelineLine>& lines, const State& state);

  // Switch-backs of an outside switch-off checked against their occasion.
  long long checks() const { return checks_; }

 private:
  enum class Occasion {
    None,
    Evaluation,
    PowerReaction,
    ForcedRaise,
    Unlock,
    LockLowering,
    ScheduleOn,
    ScheduleOff,
    GiveBack
  };
  struct Thread {
    Occasion occasion = Occasion::None;
    bool customMin = false;     // the next rate setter is a lowering to a custom minimum
    bool forcedRaise = false;   // a forced raise started and has not switched yet
    bool evaluation = false;    // an evaluation is open
    bool evalAllowed = false;   // it follows a Wi-Fi loss
    bool evalRefused = false;   // it was refused
    bool evalFirst = false;     // the first of the process, which only consumes itself
    bool evalSwitched = false;  // it set the rate or data
    bool evalRaisedData = false;
  };
  enum Half { Data, Rate };
  static const char* occasionName(Occasion o);
  bool allowed(Occasion o, Half h, const Thread& t) const;
  void trace(Thread& t, const std::string& text, const State& s);
  void endOccasion(Thread& t, const State& s);
  std::optional<Undone> radio(Thread& t, const std::string& text, const State& s);

  // The user's switch-offs not yet switched back on.
  bool userOff_[2] = {false, false};
  int userRank_ = 0;  // the rate rank the user lowered to
  std::string userTime_[2];
  // What the lock bookkeeping may owe, as far as the timeline shows.
  bool lockOwes_[2] = {false, false};
  bool wiFiLoss_ = false;   // a Wi-Fi loss whose evaluation has not run yet
  bool evaluated_ = false;  // an evaluation has started since boot
  std::map<std::thread::id, Thread> threads_;
  long long checks_ = 0;
  bool powerRaiseUndoes_;
};

class ScheduleHolds {
 public:
  // Every statement, setup included: the stored records.
  void observe(const scn::Action& a);
  // The schedule timer fired at this local minute of the day (0..1439).
  void fired(bool offEvent, int minuteOfDay);
  bool holding() const;
  // Whether the scenario ever stored a record.
  bool any() const { return any_; }

 private:
  struct Record {
    std::optional<std::string> on, off;
    std::optional<std::vector<std::string>> days;
    bool operator==(const Record&) const = default;
  };
  std::vector<Record> stored_;
  std::vector<Record> holders_;
  bool any_ = false;
};

}  // namespace soak
