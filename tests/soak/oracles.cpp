#include "tests/soak/oracles.h"

#include <algorithm>
#include <cstdlib>

namespace soak {
namespace {

// Higher is faster; an automatic maximum limits nothing.
int rank(ct::Rate r) {
  switch (r) {
    case ct::Rate::R2G:
      return 1;
    case ct::Rate::R3G:
      return 2;
    case ct::Rate::R4G:
      return 3;
    default:
      return 4;
  }
}

int rankOfName(const std::string& name) {
  if (name == "2G") return 1;
  if (name == "3G") return 2;
  if (name == "4G") return 3;
  return 4;
}

// "max 2G -> 4G" or "data off -> on", perhaps followed by " (unchanged)" and the occasion the
// library named: the thing switched, its old and its new value.
bool parseSetter(const std::string& text, std::string& what, std::string& from, std::string& to) {
  const size_t space = text.find(' ');
  const size_t arrow = text.find(" -> ");
  if (space == std::string::npos || arrow == std::string::npos || arrow < space) return false;
  what = text.substr(0, space);
  from = text.substr(space + 1, arrow - space - 1);
  const size_t end = text.find(' ', arrow + 4);
  to = text.substr(arrow + 4, end == std::string::npos ? std::string::npos : end - arrow - 4);
  return true;
}

// The minute of the day a stored time text stands for, as the schedule engine reads it
// ("HH:MM"; an absent text is midnight).
int minuteOf(const std::optional<std::string>& text) {
  if (!text) return 0;
  const size_t colon = text->find(':');
  int hour = std::atoi(text->substr(0, colon).c_str());
  int minute = colon == std::string::npos ? 0 : std::atoi(text->substr(colon + 1).c_str());
  return ((hour * 60 + minute) % 1440 + 1440) % 1440;
}

}  // namespace

// ---- UserSwitchOffs ----

const char* UserSwitchOffs::occasionName(Occasion o) {
  switch (o) {
    case Occasion::None:
      return "no occasion of its own";
    case Occasion::Evaluation:
      return "a connectivity evaluation not following the loss of a Wi-Fi connection";
    case Occasion::PowerReaction:
      return "the Wi-Fi power reaction";
    case Occasion::ForcedRaise:
      return "the forced raise";
    case Occasion::Unlock:
      return "an unlock's restore, for what the lock bookkeeping does not owe";
    case Occasion::LockLowering:
      return "the lock's lowering";
    case Occasion::ScheduleOn:
      return "a schedule's on time";
    case Occasion::ScheduleOff:
      return "a schedule's off time";
    case Occasion::GiveBack:
      return "a give-back";
  }
  return "?";
}

void UserSwitchOffs::userRadio(const scn::Radio& r, const ct::RadioState& before,
                               const std::string& time) {
  if (r.data) {
    if (!*r.data && before.dataEnabled) {
      userOff_[Data] = true;
      userTime_[Data] = time;
    } else if (*r.data) {
      userOff_[Data] = false;
    }
  }
  if (r.max) {
    const int from = rank(before.maxRate), to = rank(*r.max);
    if (to < from) {
      userOff_[Rate] = true;
      userRank_ = to;
      userTime_[Rate] = time;
    } else if (to > from) {
      userOff_[Rate] = false;
    }
  }
}

void UserSwitchOffs::connection(bool onWiFiBefore, bool onWiFiAfter, bool wifiPowerAfter) {
  if (!wifiPowerAfter || onWiFiAfter) {
    wiFiLoss_ = false;  // the power reaction owns the raise, or a new connection holds
  } else if (onWiFiBefore) {
    wiFiLoss_ = true;
  }
}

bool UserSwitchOffs::allowed(Occasion o, Half h, const Thread& t) const {
  switch (o) {
    case Occasion::Evaluation:
      return t.evalAllowed;
    case Occasion::PowerReaction:
      return !powerRaiseUndoes_;
    case Occasion::ForcedRaise:
    case Occasion::ScheduleOn:
    case Occasion::GiveBack:
      return true;
    case Occasion::Unlock:
      return lockOwes_[h];
    default:
      return false;
  }
}

void UserSwitchOffs::endOccasion(Thread& t, const State& s) {
  if (t.evaluation) {
    // An evaluation that ran unrefused with the master switch on after a Wi-Fi loss has
    // given back what Wi-Fi took, or handed it to the lock.
    const bool consumed = t.evalFirst && !t.evalSwitched;
    if (t.evalAllowed && !t.evalRefused && !consumed && s.masterOn && wiFiLoss_) {
      wiFiLoss_ = false;
      if (s.locked) {
        lockOwes_[Rate] = true;
        if (!t.evalRaisedData) lockOwes_[Data] = true;
      }
    }
    t.evaluation = false;
  }
  if (t.occasion == Occasion::ForcedRaise && s.wifiPower && s.masterOn && s.locked) {
    // It found Wi-Fi back on while locked: the evaluation's lock-aware case hands what it did
    // not switch on to the unlock.
    lockOwes_[Rate] = true;
    if (!t.evalRaisedData) lockOwes_[Data] = true;
  }
  if (t.forcedRaise) {
    // It found Wi-Fi back on and switched nothing: off Wi-Fi, the evaluation's retries make
    // its raise.
    t.forcedRaise = false;
    if (!s.onWiFi) wiFiLoss_ = true;
  }
  t.occasion = Occasion::None;
}

void UserSwitchOffs::trace(Thread& t, const std::string& text, const State& s) {
  static const std::map<std::string, Occasion> starts = {
      {"Kelvane: SpringBoard KelvIt", Occasion::Evaluation},
      {"Kelvane: Power State Changed", Occasion::PowerReaction},
      {"Kelvane: turnOnLate", Occasion::ForcedRaise},
      {"Kelvane: reverting Kelver", Occasion::Unlock},
      {"Kelvane: SBAwayController kelvIt", Occasion::LockLowering},
      {"Kelvane: SBDeviceLock kelvIt", Occasion::LockLowering},
      {"Kelvane: schedule onTime", Occasion::ScheduleOn},
      {"Kelvane: schedule offTime", Occasion::ScheduleOff},
      {"Kelvane: schedule hold given back", Occasion::GiveBack},
      {"Kelvane: giving back", Occasion::GiveBack},
  };
  // Traces within an occasion.
  static const char* const within[] = {
      "Kelvane: PowerState normal", "Kelvane: PowerState with keepEdge",
      "Kelvane - Can't Change State", "Kelvane: SBAwayController Cant Change State"};
  if (text == "Kelvane: SpringBoard Cant Change") {
    if (t.evaluation) t.evalRefused = true;
    return;
  }
  for (const char* w : within) {
    if (text == w) return;
  }
  // The reasons the library gives for what it does (hook/reasons.h) belong to that work.
  if (text.rfind("kelvane-why ", 0) == 0) return;
  endOccasion(t, s);
  auto it = starts.find(text);
  if (it == starts.end()) {
    // Any other trace starts other work; a hold passed to the lock is the unlock's to give.
    if (text == "Kelvane: schedule hold passed to the lock")
      lockOwes_[Data] = lockOwes_[Rate] = true;
    return;
  }
  t.occasion = it->second;
  switch (t.occasion) {
    case Occasion::Evaluation:
      t.evaluation = true;
      t.evalAllowed = wiFiLoss_;
      t.evalRefused = t.evalRaisedData = t.evalSwitched = false;
      // The first evaluation of the process only consumes itself and gives nothing back.
      t.evalFirst = !evaluated_;
      evaluated_ = true;
      break;
    case Occasion::PowerReaction:
      // Wi-Fi switched off while locked hands what it does not switch on to the unlock.
      if (s.locked && !s.wifiPower) lockOwes_[Data] = lockOwes_[Rate] = true;
      break;
    case Occasion::ForcedRaise:
      t.forcedRaise = true;
      t.evalRaisedData = false;
      break;
    case Occasion::ScheduleOn:
    case Occasion::ScheduleOff:
      // The reset after a schedule event: the lock owes nothing any more.
      lockOwes_[Data] = lockOwes_[Rate] = false;
      break;
    default:
      break;
  }
}

std::optional<Undone> UserSwitchOffs::radio(Thread& t, const std::string& text, const State& s) {
  std::string what, from, to;
  if (!parseSetter(text, what, from, to)) return std::nullopt;
  t.forcedRaise = false;
  if (t.evaluation) t.evalSwitched = true;
  const bool data = what == "data";
  const bool customMin = std::exchange(t.customMin, false);
  const Half h = data ? Data : Rate;
  bool raise;
  if (data) {
    raise = from == "off" && to == "on";
    if (from == "on" && to == "off" && t.occasion == Occasion::LockLowering) lockOwes_[Data] = true;
  } else {
    if (t.occasion == Occasion::LockLowering) {
      lockOwes_[Rate] = true;  // whatever it set: the lowering answered YES
      return std::nullopt;
    }
    raise = !customMin && rankOfName(to) > rankOfName(from);
  }
  if (!raise) return std::nullopt;
  if ((t.evaluation || t.occasion == Occasion::ForcedRaise) && data) t.evalRaisedData = true;
  std::optional<Undone> bad;
  if (userOff_[h] && (data || rankOfName(to) > userRank_)) {
    ++checks_;
    if (!allowed(t.occasion, h, t)) {
      bad = Undone{std::string(data ? "data" : "the rate") + " switched off from outside at " +
                       userTime_[h] + " was switched back on at " +
                       (s.calendar ? s.calendar->format(s.now) : std::to_string(s.now)) + " (" +
                       text + ") by " + occasionName(t.occasion),
                   data ? "expect radio data=off" : "expect radio max=" + from};
    }
    userOff_[h] = false;
  }
  lockOwes_[h] = false;  // a switch-on settles every debt that owed it
  return bad;
}

std::optional<Undone> UserSwitchOffs::lines(const std::vector<TimelineLine>& lines,
                                            const State& s) {
  std::optional<Undone> first;
  for (const TimelineLine& l : lines) {
    Thread& t = threads_[l.thread];
    if (l.kind == "trace") {
      trace(t, l.text, s);
    } else if (l.kind == "log") {
      if (l.text == "Kelvane - Using Custom Min") t.customMin = true;
      if (l.text == "Kelvane - Using Custom Max") t.forcedRaise = false;
    } else if (l.kind == "radio") {
      auto bad = radio(t, l.text, s);
      if (bad && !first) first = std::move(bad);
    }
  }
  // Every occasion ends within the statement that started it.
  for (auto& [id, t] : threads_) endOccasion(t, s);
  return first;
}

// ---- ScheduleHolds ----

void ScheduleHolds::observe(const scn::Action& a) {
  if (auto* add = std::get_if<scn::ScheduleAdd>(&a)) {
    stored_.push_back({add->on, add->off, add->days});
    any_ = true;
  } else if (auto* del = std::get_if<scn::ScheduleDelete>(&a)) {
    if (del->index >= 0 && static_cast<size_t>(del->index) < stored_.size()) {
      stored_.erase(stored_.begin() + del->index);
    }
  } else if (std::holds_alternative<scn::ScheduleClear>(a)) {
    stored_.clear();
  } else if (auto* p = std::get_if<scn::Prefs>(&a)) {
    for (const auto& [key, value] : p->values) {
      if (key == "programs") stored_.clear();  // a value that is no list of records
    }
  }
}

void ScheduleHolds::fired(bool offEvent, int minuteOfDay) {
  if (!offEvent) {
    holders_.clear();
    return;
  }
  // The records whose off time this is, or was before a daylight-saving gap moved it on.
  std::vector<Record> candidates;
  for (const Record& r : stored_) {
    const int before = ((minuteOfDay - minuteOf(r.off)) % 1440 + 1440) % 1440;
    if (before <= 60) candidates.push_back(r);
  }
  if (candidates.empty()) candidates = stored_;
  for (const Record& r : candidates) {
    if (std::find(holders_.begin(), holders_.end(), r) == holders_.end()) holders_.push_back(r);
  }
}

bool ScheduleHolds::holding() const {
  for (const Record& h : holders_) {
    if (std::find(stored_.begin(), stored_.end(), h) != stored_.end()) return true;
  }
  return false;
}

}  // namespace soak
