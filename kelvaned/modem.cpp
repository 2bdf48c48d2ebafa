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
constexpr const char* kUnsupported = "org.freedesktop.ModemManager1.Error.Core.Unsupported";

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

void ModemService::absent() {
  modem_.reset();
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
    Modem m;
    m.path = objectPath;
    Props props = getAll(m.path, kMMModem);
    m.id = value<std::string>(props, "DeviceIdentifier", "");
    if (m.id.empty()) m.id = value<std::string>(props, "EquipmentIdentifier", "");
    if (m.id.empty()) m.id = kUnidentified;
    auto current = value<ModePair>(props, "CurrentModes", ModePair{0u, 0u});
    m.current = Modes{current.get<0>(), current.get<1>()};
    for (const ModePair& p : value<std::vector<ModePair>>(props, "SupportedModes", {})) {
      m.supported.push_back(Modes{p.get<0>(), p.get<1>()});
    }
    if (interfaces.count(kMMVoice)) {
      Props voice = getAll(m.path, kMMVoice);
      for (const auto& c : value<std::vector<sdbus::ObjectPath>>(voice, "Calls", {})) {
        m.calls.push_back(c);
      }
    }
    found = std::move(m);
    break;
  }
  if (!found) {
    tell(false, "no modem");
    if (modem_) ctx_.log("the modem " + modem_->id + " is gone");
    modem_.reset();
    publishCalls({});
    return;
  }
  const bool met = !modem_ || modem_->path != found->path || modem_->id != found->id;
  modem_ = found;
  tell(true, "modem " + modem_->id + " (" + describe(modem_->current) + ")");
  if (met) meet();
  if (!own_ || (!ctx_.saved.lowered && modem_->current != *own_)) adoptOwnModes();

  std::vector<uint32_t> states;
  for (const std::string& c : modem_->calls) {
    // MMCallState is a signed value on the bus.
    const int32_t state = value<int32_t>(getAll(c, kMMCall), "State", 0);
    states.push_back(state > 0 ? static_cast<uint32_t>(state) : 0u);
  }
  publishCalls(states);
  ct::RadioState radio = ct::radio();
  radio.maxRate = rateOf(modem_->current.allowed);
  radio.supported = ratesOf(modem_->supported);
  ct::setRadio(radio);
}

// The user's own modes of this modem: from the state file when it names this modem, else
// the modes it has now. Whatever an earlier run left lowered is given back. A modem without
// an identity may be the one the file names at a new path: while the file says the modes
// are lowered, its modes are never taken for the user's.
void ModemService::meet() {
  unsupported_.clear();
  refusalTold_ = false;
  const StateRead state = readState(ctx_.options.statePath);
  const bool same =
      state.state.modem == modem_->id || (modem_->id == kUnidentified && state.state.lowered);
  if (state.outcome == StateRead::Read && same) {
    ctx_.saved = state.state;
    ctx_.saved.modem = modem_->id;
    own_ = ctx_.saved.own;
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
  ctx_.saved = SavedState{};
  ctx_.saved.modem = modem_->id;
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

void ModemService::setRate(ct::Rate rate) {
  if (!usable()) return;
  std::vector<Modes> supported;
  for (const Modes& m : modem_->supported) {
    if (std::find(unsupported_.begin(), unsupported_.end(), m) == unsupported_.end()) {
      supported.push_back(m);
    }
  }
  const std::optional<Modes> modes = modesFor(rate, supported, own_);
  if (!modes) {
    ctx_.once(std::string("the modem supports no modes for ") + ct::rateName(rate) +
              "; the modes stay as they are");
    return;
  }
  SavedState& saved = ctx_.saved;
  const bool lowered = own_ && *modes != *own_;
  if (*modes == modem_->current) {
    if (saved.lowered != lowered) {
      saved.lowered = lowered;
      ctx_.save();
    }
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
  if (lowered && !saved.lowered) {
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
    const std::string why = e.getName() + ": " + e.getMessage();
    if (e.getName() == kUnsupported) {
      unsupported_.push_back(*modes);
      ctx_.log("ModemManager cannot set " + describe(*modes) + " (" + why +
               "); that pair is not asked for again");
    } else if (!refusalTold_) {
      refusalTold_ = true;
      ctx_.log("ModemManager refused SetCurrentModes (" + why + "); the next change tries again");
    }
    return;
  }
  refusalTold_ = false;
  if (!lowered && saved.lowered) {
    saved.lowered = false;
    ctx_.save();
  }
}

}  // namespace kelvaned
