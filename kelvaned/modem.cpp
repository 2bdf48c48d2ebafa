#include "kelvaned/modem.h"

#include <algorithm>

#include "host/surface.h"
#include "platform/foundation/system.h"

namespace kelvaned {
namespace {

using ModePair = sdbus::Struct<uint32_t, uint32_t>;

constexpr const char* kMMPath = "/org/freedesktop/ModemManager1";
constexpr const char* kMMModem = "org.freedesktop.ModemManager1.Modem";
constexpr const char* kMMVoice = "org.freedesktop.ModemManager1.Modem.Voice";
constexpr const char* kMMCall = "org.freedesktop.ModemManager1.Call";
constexpr const char* kMM3gpp = "org.freedesktop.ModemManager1.Modem.Modem3gpp";
constexpr const char* kUnsupported = "org.freedesktop.ModemManager1.Error.Core.Unsupported";
constexpr int32_t kStateRegistered = 8;  // MMModemState: registered, and above it connected

// The identity of a modem that names neither its device nor its equipment. Its object path
// is no identity: after a restart of ModemManager the same modem comes back at a new one.
constexpr const char* kUnidentified = "unidentified";

}  // namespace

ModemService::ModemService(Context& ctx)
    : Service(ctx, {.name = "org.freedesktop.ModemManager1",
                    .title = "ModemManager",
                    .inert = "the maximum data rate and the calls are left alone",
                    .optional = false}) {}

std::vector<std::string> ModemService::moreSignals() const {
  return {"interface='org.freedesktop.DBus.ObjectManager'"};
}

bool ModemService::usable() const {
  return modem_ && present();
}

host::CallState ModemService::call() const {
  std::lock_guard lock(mutex_);
  return call_;
}

ModemStatus ModemService::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

void ModemService::absent() {
  modem_.reset();
  window_.close();
  publishStatus();
}

void ModemService::read() {
  using Managed = std::map<sdbus::ObjectPath, std::map<std::string, Props>>;
  Managed objects;
  proxy(kMMPath)
      ->callMethod("GetManagedObjects")
      .onInterface("org.freedesktop.DBus.ObjectManager")
      .withTimeout(ctx_.timeoutUs())
      .storeResultsTo(objects);
  std::optional<Modem> found;
  for (const auto& [objectPath, interfaces] : objects) {
    if (!interfaces.count(kMMModem)) continue;
    found = readModem(objectPath, interfaces);
    break;
  }
  if (!found) {
    tell(false, "no modem");
    if (modem_) ctx_.log("the modem " + modem_->id + " is gone");
    modem_.reset();
    window_.close();
    publishCalls({});
    publishStatus();
    return;
  }
  const bool met = !modem_ || modem_->path != found->path || modem_->id != found->id;
  modem_ = found;
  tell(true, "modem " + modem_->id + " (" + describe(modem_->current) + ")");
  if (met) meet();
  if (!own_ || (!ctx_.saved.lowered && modem_->current != *own_)) adoptOwnModes();
  // Met again in this run (ModemManager or the modem restarted): what the library holds now
  // stays in force.
  if (met && asked_) ctx_.offerRate(*asked_);
  if (window_.isOpen()) judge(window_.check(modem_->registration, monotonicSeconds()));

  std::vector<uint32_t> states;
  for (const std::string& c : modem_->calls) {
    // MMCallState is a signed value on the bus.
    const int32_t state = value<int32_t>(getAll(c, kMMCall), "State", 0);
    states.push_back(state > 0 ? static_cast<uint32_t>(state) : 0u);
  }
  publishCalls(states);
  publishStatus();
  // The library reads back the rate it set, also where a lower one found no network. A rate
  // it has set since (an unlock this thread has not applied yet) is not written over: only
  // the rate this thread last knew to be there is replaced.
  const bool stepped = asked_ && set_ && modem_->current == *set_ && !why_.empty();
  const ct::Rate shown = stepped ? *asked_ : rateOf(modem_->current.allowed);
  ct::updateRadio([&](ct::RadioState& radio) {
    if (!shown_ || radio.maxRate == *shown_) {
      radio.maxRate = shown;
      shown_ = shown;
    }
    radio.supported = ratesOf(modem_->supported);
  });
}

ModemService::Modem ModemService::readModem(const std::string& path,
                                            const std::map<std::string, Props>& interfaces) {
  Modem m;
  m.path = path;
  Props props = getAll(m.path, kMMModem);
  m.id = value<std::string>(props, "DeviceIdentifier", "");
  if (m.id.empty()) m.id = value<std::string>(props, "EquipmentIdentifier", "");
  if (m.id.empty()) m.id = kUnidentified;
  auto current = value<ModePair>(props, "CurrentModes", ModePair{0u, 0u});
  m.current = Modes{current.get<0>(), current.get<1>()};
  for (const ModePair& p : value<std::vector<ModePair>>(props, "SupportedModes", {})) {
    m.supported.push_back(Modes{p.get<0>(), p.get<1>()});
  }
  m.registration.technologies = value<uint32_t>(props, "AccessTechnologies", 0);
  m.state = value<int32_t>(props, "State", 0);
  m.registration.registered = m.state >= kStateRegistered;
  if (interfaces.count(kMM3gpp)) {
    Props gpp = getAll(m.path, kMM3gpp);
    m.registration.registered = isRegistered(value<uint32_t>(gpp, "RegistrationState", 0));
    m.registration.operatorCode = value<std::string>(gpp, "OperatorCode", "");
  }
  if (interfaces.count(kMMVoice)) {
    Props voice = getAll(m.path, kMMVoice);
    for (const auto& c : value<std::vector<sdbus::ObjectPath>>(voice, "Calls", {})) {
      m.calls.push_back(c);
    }
  }
  return m;
}

// The user's own modes of this modem: from the state file when it names this modem, else
// the modes it has now. Whatever an earlier run left lowered is given back; in this run's
// own lowering, read() applies what is in force. A modem without an identity may be the one
// the file names at a new path: while the file says the modes are lowered, its modes are
// never taken for the user's. What was learnt of the operators stays, whatever the modem.
void ModemService::meet() {
  unsupported_.clear();
  refusalTold_ = false;
  set_.reset();
  const StateRead state = readState(ctx_.options.statePath);
  const bool same =
      state.state.modem == modem_->id || (modem_->id == kUnidentified && state.state.lowered);
  if (state.outcome == StateRead::Read && same) {
    ctx_.saved = state.state;
    ctx_.saved.modem = modem_->id;
    own_ = ctx_.saved.own;
    if (asked_) return;
    if (ctx_.saved.lowered && modem_->current != *own_) {
      ctx_.log("giving back the user's modes (" + describe(*own_) +
               ") that an earlier run left lowered");
      ctx_.offerRate(ct::Rate::R4G);
    }
    if (ctx_.saved.dataOff) {
      ctx_.log("switching cellular data back on, which an earlier run left off");
      ctx_.offerData(true);
    }
    return;
  }
  if (state.outcome == StateRead::Unreadable) {
    ctx_.log("ignoring the state file: " + state.problem);
  }
  OperatorRecords operators = state.state.operators;
  if (state.outcome != StateRead::Read) operators = ctx_.saved.operators;
  ctx_.saved = SavedState{};
  ctx_.saved.modem = modem_->id;
  ctx_.saved.operators = std::move(operators);
  own_.reset();
}

void ModemService::adoptOwnModes() {
  own_ = modem_->current;
  ctx_.saved.own = *own_;
  ctx_.saved.lowered = false;
  ctx_.log("the user's own modes: " + describe(*own_));
  ctx_.save();
}

void ModemService::publishCalls(const std::vector<uint32_t>& states) {
  const host::CallState c = callOf(states);
  {
    std::lock_guard lock(mutex_);
    if ((call_ == host::CallState::None) != (c == host::CallState::None)) {
      sys::trace(c == host::CallState::None ? "kelvaned: no call under way"
                                            : "kelvaned: a call is under way");
    }
    call_ = c;
  }
  host::listInCallCenter(c);
}

std::vector<Modes> ModemService::usablePairs() const {
  std::vector<Modes> pairs;
  for (const Modes& m : modem_->supported) {
    if (std::find(unsupported_.begin(), unsupported_.end(), m) == unsupported_.end()) {
      pairs.push_back(m);
    }
  }
  return pairs;
}

bool ModemService::lowers(ct::Rate rate) const {
  if (!usable() || !own_) return false;
  const std::optional<Modes> modes = modesFor(rate, usablePairs(), own_);
  return modes && *modes != *own_ && *modes != modem_->current;
}

void ModemService::setRate(ct::Rate rate) {
  asked_ = rate;
  shown_ = rate;  // the library's own setter has put it there
  window_.close();
  if (!usable()) return;
  const std::string& op = modem_->registration.operatorCode;
  const ct::Rate target =
      own_ && rate < ct::Rate::R4G ? rateFor(rate, op, ctx_.saved.operators, wallSeconds()) : rate;
  const std::string why =
      target == rate ? "" : std::string("no ") + ct::rateName(rate) + " network from " + op;
  apply(rate, target, why, modem_->registration);
}

void ModemService::apply(ct::Rate asked, ct::Rate target, const std::string& why,
                         const Registration& before) {
  const std::optional<Modes> modes = modesFor(target, usablePairs(), own_);
  if (!modes) {
    ctx_.once(std::string("the modem supports no modes for ") + ct::rateName(target) +
              "; the modes stay as they are");
    return;
  }
  SavedState& saved = ctx_.saved;
  const bool lowered = own_ && *modes != *own_;
  auto inForce = [&] {
    set_ = *modes;
    why_ = why;
    if (lowered) {
      window_.open(asked, target, modes->allowed, before, monotonicSeconds(),
                   ctx_.options.registrationTimeout);
      sys::trace(std::string("kelvaned: registration window ") +
                 (window_.isOpen() ? "open" : "not open: not registered before"));
    }
  };
  if (*modes == modem_->current) {
    if (saved.lowered != lowered) {
      saved.lowered = lowered;
      ctx_.save();
    }
    inForce();
    publishStatus();
    return;
  }
  const std::string what = "ModemManager SetCurrentModes((" + std::to_string(modes->allowed) +
                           ", " + std::to_string(modes->preferred) + ")) [" + describe(*modes) +
                           "] on " + modem_->path;
  if (ctx_.options.dryRun) {
    ctx_.log("would call " + what);
    return;
  }
  // Written first: a host killed during the call still knows the modes may be lowered.
  const bool wasLowered = saved.lowered;
  if (lowered && !wasLowered) {
    saved.lowered = true;
    ctx_.save();
  }
  try {
    proxy(modem_->path)
        ->callMethod("SetCurrentModes")
        .onInterface(kMMModem)
        .withArguments(ModePair{modes->allowed, modes->preferred})
        .withTimeout(ctx_.timeoutUs())
        .storeResultsTo();
  } catch (const sdbus::Error& e) {
    const std::string error = e.getName() + ": " + e.getMessage();
    if (e.getName() == kUnsupported) {
      unsupported_.push_back(*modes);
      ctx_.log("ModemManager cannot set " + describe(*modes) + " (" + error +
               "); that pair is not asked for again");
    } else if (!refusalTold_) {
      refusalTold_ = true;
      ctx_.log("ModemManager refused SetCurrentModes (" + error + "); the next change tries again");
    }
    if (saved.lowered != wasLowered) {
      saved.lowered = wasLowered;  // nothing changed: nothing is left half-done
      ctx_.save();
    }
    return;
  }
  refusalTold_ = false;
  // What ModemManager took is in force now, before its change signal is read: a change that
  // follows at once (an unlock, the stop) is measured against it, never against the old modes.
  modem_->current = *modes;
  if (!lowered && saved.lowered) {
    saved.lowered = false;
    ctx_.save();
  }
  inForce();
}

void ModemService::tick(double now) {
  if (modem_ && window_.isOpen()) judge(window_.check(modem_->registration, now));
}

void ModemService::judge(RegistrationWindow::Verdict verdict) {
  using Verdict = RegistrationWindow::Verdict;
  if (verdict == Verdict::Waiting) return;
  const std::string op = window_.operatorCode();
  const ct::Rate asked = window_.asked();
  if (verdict == Verdict::Registered) {
    sys::trace("kelvaned: registered within " + std::string(ct::rateName(window_.rate())) +
               " (technologies " + std::to_string(modem_->registration.technologies) + ")");
    if (learn(ctx_.saved.operators, op, asked, window_.rate(), wallSeconds())) ctx_.save();
    return;
  }
  // No network within the window: the next supported rate up, the user's own modes last.
  const ct::Rate failed = window_.rate();
  const ct::Rate ownRate = own_ ? rateOf(own_->allowed) : ct::Rate::R4G;
  ct::Rate next = stepAbove(failed, ratesOf(usablePairs())).value_or(ct::Rate::R4G);
  if (next >= ownRate) next = ct::Rate::R4G;
  const std::string why = std::string("no ") + ct::rateName(failed) + " network from " +
                          (op.empty() ? "an unknown operator" : op);
  ctx_.log(why + " within " + std::to_string(static_cast<int>(ctx_.options.registrationTimeout)) +
           " s; stepping up to " +
           (next == ct::Rate::R4G ? std::string("the user's modes") : ct::rateName(next)));
  if (next == ct::Rate::R4G && learn(ctx_.saved.operators, op, asked, next, wallSeconds())) {
    ctx_.save();
  }
  apply(asked, next, why, Registration{.registered = true, .technologies = 0, .operatorCode = op});
  if (window_.isOpen()) window_.followsNoNetwork();
}

void ModemService::publishStatus() {
  ModemStatus s;
  if (modem_) {
    s.modem = true;
    s.modes = modem_->current;
    s.asked = asked_.value_or(ct::Rate::Unknown);
    if (set_ && *set_ == modem_->current) s.why = why_;
  }
  {
    std::lock_guard lock(mutex_);
    if (s == status_) return;
    status_ = s;
  }
  if (!s.why.empty()) ctx_.log("in force: " + s.text());
  if (ctx_.options.modemStatusChanged) ctx_.options.modemStatusChanged(s);
}

std::string ModemStatus::text() const {
  if (!modem) return "no modem";
  const std::string rate = ct::rateName(rateOf(modes.allowed));
  if (!why.empty()) return rate + ": " + why;
  if (asked == ct::Rate::Unknown || asked == ct::Rate::R4G) return rate + ": as the user set it";
  return rate + ": lowered by the saver";
}

}  // namespace kelvaned
