#include "sim/springboard/device_statements.h"

#include <variant>

#include "common/keys.h"
#include "host/surface.h"
#include "platform/corefoundation/plistcodec.h"
#include "platform/corefoundation/preferences.h"
#include "sim/device/device.h"

namespace sim {
namespace {

using kelvane::store::ProgramsChange;
using kelvane::store::Stored;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

Ref<> prefValue(const scn::PrefValue& v) {
  return std::visit(Overloaded{[](bool b) -> Ref<> { return boolean(b); },
                               [](long long n) -> Ref<> { return num(n); },
                               [](const std::string& s) -> Ref<> { return str(s); }},
                    v);
}

// What the device reports as its version, for a message about it.
std::string versionFound(const std::string& system) {
  if (system.empty()) return "the device's version text is empty (system \"\")";
  if (host::versionNumber(system) == 0.0f) return "the device runs \"" + system + "\" (read as 0)";
  return "the device runs " + system;
}

std::string holds(long index, size_t records) {
  return "schedule delete " + std::to_string(index) + ": programs holds " +
         std::to_string(records) + " record" + (records == 1 ? "" : "s");
}

// The records `programs` holds now.
Ref<NSMutableArray> storedPrograms() {
  return kelvane::store::programsOf(prefs::readDomain(kelvane::kDomain).get());
}

}  // namespace

void DeviceStatements::check(const scn::Action& action) const {
  std::visit(Overloaded{
                 [](const scn::WifiJoin&) {
                   if (!Device::shared().wifiPower()) {
                     throw RunError{"wifi join: Wi-Fi is off (wifi on first)"};
                   }
                 },
                 [this](const scn::LockState&) {
                   if (host::versionNumber(context_.system()) < 7.0f) {
                     throw RunError{"lockstate needs system 7.0 or later; " +
                                    versionFound(context_.system())};
                   }
                 },
                 [](const scn::ScheduleDelete& del) {
                   const size_t n = storedPrograms()->count();
                   if (static_cast<size_t>(del.index) >= n) throw RunError{holds(del.index, n)};
                 },
                 [](const auto&) {},
             },
             action);
}

void DeviceStatements::apply(const scn::Action& action) {
  Device& d = Device::shared();
  const bool booted = context_.isBooted();
  std::visit(
      Overloaded{
          [&](const scn::Radio& r) {
            ct::RadioState state = d.radio();
            if (r.max) state.maxRate = *r.max;
            if (r.supported) state.supported = *r.supported;
            if (r.data) state.dataEnabled = *r.data;
            d.setRadio(state);
          },
          [&](const scn::WifiPower& p) {
            if (d.setWifiPower(p.on) && booted) host::sendPowerStateDidChange();
          },
          [&](const scn::WifiJoin& j) { d.join(j.internet); },
          [&](const scn::WifiLeave&) { d.leave(); },
          [&](const scn::Lock&) {
            if (booted) {
              host::sendLock();
            } else {
              d.setLocked(true);
            }
          },
          [&](const scn::Unlock&) {
            if (booted) {
              host::sendUnlock();
            } else {
              d.setLocked(false);
            }
          },
          [&](const scn::LockState& l) {
            if (booted) {
              host::sendLockState(l.state);
            } else {
              d.setLockState(l.state);
            }
          },
          [&](const scn::Power& pw) { d.setOnAC(pw.on); },
          [&](const scn::Call& c) { d.setCall(c.state); },
          [&](const scn::LockAfterCall&) { host::sendLockAfterCall(); },
          [&](const scn::Airplane& ap) { d.setAirplane(ap.on); },
          [&](const scn::Tethering& t) { d.setTethering(t.on); },
          [&](const scn::MyWiPresence& m) {
            d.setMyWiInstalled(m.installed);
            if (m.installed && booted) host::registerMyWiSettings();
          },
          [&](const scn::MyWiModeSwitch& mm) { d.setMyWiMode(mm.mode, mm.on); },
          [&](const scn::Downloads& dl) { d.setDownloads(dl.count); },
          [&](const scn::App& app) {
            d.setApp(app.bundleId, app.state, app.switcher);
            installApp(app);
          },
          [&](const scn::FaceTime& f) { d.setFaceTime(f.count); },
          [&](const scn::Prefs& pr) {
            NSDictionary::Map values;
            for (const auto& [key, value] : pr.values) values[key] = prefValue(value);
            context_.writePrefs(NSDictionary::make(std::move(values)).get());
          },
          [&](const scn::ScheduleAdd& sa) {
            NSDictionary::Map record;
            if (sa.on) record[kelvane::kOnTime] = str(*sa.on);
            if (sa.off) record[kelvane::kOffTime] = str(*sa.off);
            if (sa.days) {
              std::vector<Ref<>> days;
              for (const std::string& token : *sa.days) days.emplace_back(str(token));
              record[kelvane::kDays] = NSArray::make(std::move(days));
            }
            context_.storePrograms("schedule add",
                                   ProgramsChange::append(NSDictionary::make(std::move(record))),
                                   nullptr);
          },
          [&](const scn::ScheduleDelete& del) {
            // The record at the index as stored now is the one deleted, unless another process
            // changes the list before the transaction takes it.
            Ref<NSMutableArray> now = storedPrograms();
            const size_t index = static_cast<size_t>(del.index);
            Ref<> shown = index < now->count() ? Ref<>(now->objectAtIndex(index)) : nullptr;
            Ref<NSMutableArray> after;
            if (context_.storePrograms("schedule delete", ProgramsChange::remove(del.index, shown),
                                       &after) != Stored::ChangedElsewhere) {
              return;
            }
            if (index >= after->count()) throw RunError{holds(del.index, after->count())};
            throw RunError{"schedule delete " + std::to_string(del.index) +
                           ": another process changed that record meanwhile; nothing deleted"};
          },
          [&](const scn::ScheduleClear&) {
            context_.writePrefs(NSDictionary::make({{kelvane::kPrograms, NSArray::make()}}).get());
          },
          [&](const scn::Post&) { context_.postChange(); },
          [](const auto&) {},
      },
      action);
}

// Installs the app's bundle with its Info.plist, as a phone has it, so that the settings app
// of the same device root lists it; again only when its name changes.
void DeviceStatements::installApp(const scn::App& app) {
  const std::string name = app.name.value_or(app.bundleId.substr(app.bundleId.rfind('.') + 1));
  auto [it, added] = installedApps_.emplace(app.bundleId, name);
  if (!added && (!app.name || it->second == name)) return;
  it->second = name;
  Ref<> info = NSDictionary::make({{"CFBundleIdentifier", str(app.bundleId)},
                                   {"CFBundleName", str(name)},
                                   {"CFBundleDisplayName", str(name)}});
  std::string why;
  std::vector<uint8_t> bytes = plistcodec::encodeBinary(info.get(), &why);
  const std::string path = "/Applications/" + app.bundleId + ".app/Info.plist";
  if (bytes.empty() || !Device::installFile(path, std::string(bytes.begin(), bytes.end()))) {
    context_.warn("cannot install " + path + (why.empty() ? "" : ": " + why));
  }
}

}  // namespace sim
