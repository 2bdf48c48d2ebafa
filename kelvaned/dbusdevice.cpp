/*
 * Follows the machine's services over D-Bus and presents them as the host's device. One thread
 * owns the connections and loops: signals only mark a service dirty, dirty services are read
 * afresh, the results are published under `mutex`, and then queued wishes are carried out. The
 * getters copy the published fields, and onSetter leaves a wish in a slot and wakes the thread
 * through an eventfd, so neither waits for a bus call. Lock changes go to the main queue as
 * SpringBoard messages and come back through setLocked or setLockState. After start, stop lets the
 * thread settle its wishes and joins it.
 */
#include "kelvaned/dbusdevice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "host/surface.h"
#include "kelvaned/mapping.h"
#include "kelvaned/statefile.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/network/reachability.h"

namespace kelvaned {
namespace {

using Props = std::map<std::string, sdbus::Variant>;
using ModePair = sdbus::Struct<uint32_t, uint32_t>;

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

constexpr const char* kMM = "org.freedesktop.ModemManager1";
constexpr const char* kMMPath = "/org/freedesktop/ModemManager1";
constexpr const char* kMMModem = "org.freedesktop.ModemManager1.Modem";
constexpr const char* kMMVoice = "org.freedesktop.ModemManager1.Modem.Voice";
constexpr const char* kMMCall = "org.freedesktop.ModemManager1.Call";

constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kNMActive = "org.freedesktop.NetworkManager.Connection.Active";
constexpr const char* kNMDevice = "org.freedesktop.NetworkManager.Device";
constexpr const char* kNMSettings = "org.freedesktop.NetworkManager.Settings";
constexpr const char* kNMSettingsPath = "/org/freedesktop/NetworkManager/Settings";
constexpr const char* kNMConnection = "org.freedesktop.NetworkManager.Settings.Connection";

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
constexpr const char* kLoginUser = "org.freedesktop.login1.User";

constexpr const char* kUPower = "org.freedesktop.UPower";
constexpr const char* kUPowerPath = "/org/freedesktop/UPower";

constexpr const char* kRfkill = "org.gnome.SettingsDaemon.Rfkill";
constexpr const char* kRfkillPath = "/org/gnome/SettingsDaemon/Rfkill";

// Seconds between attempts to reach a bus that is not there.
constexpr double kBusRetry = 5;

double monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Reads one property, treating a missing key and a value of another D-Bus type alike: both give
// the fallback. The type test comes before get, which throws on a mismatch, so one odd property
// does not abandon a whole refresh.
template <class T>
T value(const Props& props, const char* key, T fallback) {
  auto it = props.find(key);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return fallback;
  return it->second.get<T>();
}

// A missing path reads as "/", the form in which NetworkManager says that there is no object;
// refreshNetwork tests for it before asking for settings.
std::string path(const Props& props, const char* key) {
  return value<sdbus::ObjectPath>(props, key, sdbus::ObjectPath("/"));
}

// The values index the tables below and the per-service arrays of Impl, so a new service needs an
// entry at the same position in each table. kServices stays last because it serves as the count.
enum Service { MM, NM, Login, UPower, Rfkill, kServices };
const char* const kNames[kServices] = {kMM, kNM, kLogin, kUPower, kRfkill};
const char* const kTitles[kServices] = {"ModemManager", "NetworkManager", "logind", "UPower",
                                        "gnome-settings-daemon's Rfkill"};
const char* const kInert[kServices] = {
    "the maximum data rate and the calls are left alone",
    "Wi-Fi, connectivity, tethering and cellular data are left alone",
    "the screen lock is not followed",
    "external power is not followed",
    "its airplane mode is not followed",
};

struct ModemInfo {
  std::string path;
  std::string id;  // DeviceIdentifier
  Modes current;
  std::vector<Modes> supported;
  std::vector<std::string> calls;
  bool operator==(const ModemInfo&) const = default;
};

}  // namespace

// The readings, wishes and stop fields are guarded by `mutex`, since the getters, onSetter and
// stop run on other threads. The second group belongs to the D-Bus thread alone and has no lock,
// so code outside run's call tree must not touch it.
struct DbusDevice::Impl {
  explicit Impl(DeviceOptions o) : opt(std::move(o)) {}

  DeviceOptions opt;

  // ---- Shared with the other threads, under `mutex` ----
  mutable std::mutex mutex;
  std::condition_variable cv;
  bool wifiPower = false, associated = false, tethering = false;
  bool nmAirplane = false, rfkillAirplane = false;
  bool onAC = false;
  host::CallState call = host::CallState::None;
  bool locked = false;  // SpringBoard's record
  // One slot for each kind of wish, not a queue: a newer request overwrites one not yet taken, so
  // two rates asked for during a call end in a single change, to the later one.
  std::optional<ct::Rate> wantRate;
  std::optional<bool> wantData;
  bool ready = false;
  bool stopping = false;
  double deadline = 0;  // monotonic, while stopping
  int wakeFd = -1;
  std::thread thread;

  // ---- The D-Bus thread's own ----
  std::unique_ptr<sdbus::IConnection> system, session;
  // Declared after the connections: members are destroyed in reverse order, so the match slots go
  // before the buses they are registered with.
  std::vector<sdbus::Slot> slots;
  // Zero until a first failure or loss, then the earliest time for the next system bus attempt.
  // connect also takes a non-zero value to mean that the trouble was already logged, so retries
  // stay silent.
  double retryAt = 0;
  bool sessionTried = false;
  bool present[kServices] = {};
  std::string owner[kServices];  // the unique name that owns each service's name
  bool dirty[kServices] = {};
  std::optional<bool> announced[kServices];  // the state the log last told
  bool wasUsable[kServices] = {};
  std::optional<ModemInfo> modem;
  std::optional<Modes> own;
  SavedState saved;
  bool haveSaved = false;
  // Set when a service refuses a change, so that the refusal is logged once and not sent again for
  // each new wish. meetModem clears the first one.
  bool modesInert = false, dataInert = false;
  std::set<std::string> toldOnce;
  std::optional<bool> lastWifiPower;
  std::optional<bool> lastLocked;
  std::string session_path;
  std::vector<std::string> modemDevices;
  std::vector<ActiveConnection> gsmActive;
  bool cellularData = false;

  // Runs on the D-Bus thread, so the callback in the options must be fit to be called from there.
  void log(const std::string& line) {
    if (opt.log) opt.log(line);
  }
  void once(const std::string& line) {
    if (toldOnce.insert(line).second) log(line);
  }
  void wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) [[maybe_unused]]
      auto n = ::write(wakeFd, &one, sizeof one);
  }

  uint64_t timeoutUs() const { return static_cast<uint64_t>(opt.callTimeout * 1e6); }

  sdbus::IConnection* busOf(Service s) { return s == Rfkill ? session.get() : system.get(); }

  std::unique_ptr<sdbus::IProxy> proxy(Service s, const std::string& objectPath) {
    return sdbus::createProxy(*busOf(s), kNames[s], objectPath);
  }

  // Blocks the D-Bus thread for up to the call timeout and throws sdbus::Error on failure; refresh
  // catches what its callers let through.
  Props getAll(Service s, const std::string& objectPath, const char* iface) {
    Props props;
    proxy(s, objectPath)
        ->callMethod("GetAll")
        .onInterface(kProperties)
        .withArguments(std::string(iface))
        .withTimeout(timeoutUs())
        .storeResultsTo(props);
    return props;
  }

  // ---- Buses and presence ----

  void connect() {
    if (!system && monotonic() >= retryAt) {
      try {
        system = sdbus::createSystemBusConnection();
        watch(*system, {MM, NM, Login, UPower});
        if (announced[MM] || retryAt > 0) log("the system bus is back");
      } catch (const sdbus::Error& e) {
        system.reset();
        if (retryAt == 0) log("cannot reach the system bus (" + e.getMessage() + "); trying again");
        retryAt = monotonic() + kBusRetry;
      }
    }
    if (!session && !sessionTried) {
      sessionTried = true;  // the session bus is optional: one attempt
      try {
        session = sdbus::createSessionBusConnection();
        watch(*session, {Rfkill});
      } catch (const sdbus::Error&) {
        session.reset();
      }
    }
  }

  // Subscribes first and asks for the current owner afterwards: a service that starts in between
  // is then told of by the queued NameOwnerChanged and not missed. Each service begins dirty, so
  // the next pass of run looks at it.
  void watch(sdbus::IConnection& bus, std::initializer_list<Service> services) {
    slots.push_back(
        bus.addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged'",
                     [this](sdbus::Message& m) {
                       std::string name, before, after;
                       m >> name >> before >> after;
                       for (int s = 0; s < kServices; ++s) {
                         if (name == kNames[s]) {
                           // An empty new owner means that the name left the bus. A restart brings
                           // a new unique name, and storing it here keeps the handlers below
                           // accepting the service's signals.
                           owner[s] = after;
                           present[s] = !after.empty();
                           dirty[s] = true;
                         }
                       }
                     }));
    for (Service s : services) {
      // The bus routes by the well-known name; sd-bus hands every matching signal to every
      // handler, so each handler also checks that its service's owner sent it. Only the
      // signals that tell of a change count (the mocks of the tests announce every call).
      auto mark = [this, s](sdbus::Message& m) {
        if (m.getSender() == owner[s]) dirty[s] = true;
      };
      const std::string from = std::string("type='signal',sender='") + kNames[s] + "',";
      slots.push_back(bus.addMatch(
          from + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'", mark));
      // Modems appear and vanish as objects, which ModemManager tells through InterfacesAdded and
      // InterfacesRemoved and not through a property change.
      if (s == MM) {
        slots.push_back(
            bus.addMatch(from + "interface='org.freedesktop.DBus.ObjectManager'", mark));
      }
      owner[s].clear();
      try {
        auto dbus = sdbus::createProxy(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus");
        dbus->callMethod("GetNameOwner")
            .onInterface("org.freedesktop.DBus")
            .withArguments(std::string(kNames[s]))
            .withTimeout(timeoutUs())
            .storeResultsTo(owner[s]);
      } catch (const sdbus::Error&) {
        // Not on the bus now (org.freedesktop.DBus.Error.NameHasNoOwner).
      }
      present[s] = !owner[s].empty();
      dirty[s] = true;
    }
  }

  // Losing one bus drops both, because `slots` holds the matches of both and is cleared as a whole
  // before the connections go. All services turn absent and dirty so that the next pass deals with
  // the loss, and the session bus gets a fresh attempt.
  void dropBus(std::unique_ptr<sdbus::IConnection>& bus, const std::string& why) {
    log("lost a bus connection (" + why + ")");
    slots.clear();
    system.reset();
    session.reset();
    sessionTried = false;
    retryAt = monotonic() + kBusRetry;
    for (int s = 0; s < kServices; ++s) {
      present[s] = false;
      dirty[s] = true;
    }
  }

  void pump() {
    for (auto* bus : {&system, &session}) {
      if (!*bus) continue;
      try {
        while ((*bus)->processPendingRequest()) {
        }
      } catch (const sdbus::Error& e) {
        dropBus(*bus, e.getMessage());
        return;
      }
    }
  }

  // One line when a service's part turns usable or inert.
  void tell(Service s, bool usable, const std::string& detail = {}) {
    // Speaks only on a change, so a new detail alone, such as other modem modes, is not logged.
    // `announced` starts empty and equals neither answer, hence the first call speaks too: UPower
    // may give "UPower found", then "UPower went away; external power is not followed", then
    // "UPower is back".
    if (announced[s] == usable) return;
    const bool first = !announced[s];
    announced[s] = usable;
    if (usable) {
      const bool before = wasUsable[s];
      wasUsable[s] = true;
      log(std::string(kTitles[s]) + (before ? " is back" : " found") +
          (detail.empty() ? "" : ": " + detail));
    } else {
      log(std::string(kTitles[s]) + (first || !wasUsable[s] ? " is not running" : " went away") +
          (detail.empty() ? "" : " (" + detail + ")") + "; " + kInert[s]);
    }
  }

  // ---- Reading the services ----

  void refresh(Service s) {
    // Cleared up front, so a read that throws or returns early does not leave the mark set and
    // make run go round without sleeping.
    dirty[s] = false;
    if (!busOf(s)) {
      if (s != Rfkill) tell(s, false, "no system bus");
      return;
    }
    try {
      switch (s) {
        case MM:
          refreshModem();
          break;
        case NM:
          refreshNetwork();
          break;
        case Login:
          refreshLock();
          break;
        case UPower:
          refreshPower();
          break;
        case Rfkill:
          refreshRfkill();
          break;
        case kServices:
          break;
      }
    } catch (const sdbus::Error& e) {
      // Vanished in the middle, or answering nonsense: the next signal reads again.
      if (present[s]) tell(s, false, e.getMessage());
    }
  }

  // Reads one modem with its modes and calls, then keeps a fixed order: the modem is recorded, the
  // state file is consulted if the modem is newly met, and only then may its modes be adopted as
  // the user's own. Adopting earlier would take modes that a former run left lowered for the
  // user's choice.
  void refreshModem() {
    if (!present[MM]) {
      tell(MM, false);
      modem.reset();
      return;
    }
    using Managed =
        std::map<sdbus::ObjectPath, std::map<std::string, std::map<std::string, sdbus::Variant>>>;
    Managed objects;
    proxy(MM, kMMPath)
        ->callMethod("GetManagedObjects")
        .onInterface("org.freedesktop.DBus.ObjectManager")
        .withTimeout(timeoutUs())
        .storeResultsTo(objects);
    std::optional<ModemInfo> found;
    // The map is ordered by path text and only the first object with the Modem interface counts,
    // so with two modems .../Modem/10 is taken before .../Modem/2.
    for (const auto& [objectPath, interfaces] : objects) {
      if (!interfaces.count(kMMModem)) continue;
      ModemInfo m;
      m.path = objectPath;
      Props props = getAll(MM, m.path, kMMModem);
      m.id = value<std::string>(props, "DeviceIdentifier", m.path);
      auto current = value<ModePair>(props, "CurrentModes", ModePair{0u, 0u});
      m.current = Modes{current.get<0>(), current.get<1>()};
      for (const ModePair& p : value<std::vector<ModePair>>(props, "SupportedModes", {})) {
        m.supported.push_back(Modes{p.get<0>(), p.get<1>()});
      }
      if (interfaces.count(kMMVoice)) {
        Props voice = getAll(MM, m.path, kMMVoice);
        for (const auto& c : value<std::vector<sdbus::ObjectPath>>(voice, "Calls", {})) {
          m.calls.push_back(c);
        }
      }
      found = std::move(m);
      break;
    }
    if (!found) {
      tell(MM, false, "no modem");
      if (modem) log("the modem " + modem->id + " is gone");
      modem.reset();
      publishCalls({});
      return;
    }
    // A modem that comes back can have a new path, so a change of either path or identifier counts
    // as a new meeting and has the state file read again.
    const bool met = !modem || modem->path != found->path || modem->id != found->id;
    modem = found;
    tell(MM, true, "modem " + modem->id + " (" + describe(modem->current) + ")");
    if (met) meetModem();
    // Modes that differ from `own` are taken for a change by the user, unless `saved.lowered` says
    // that this program lowered them.
    if (!own || (!saved.lowered && modem->current != *own)) adoptOwnModes();

    std::vector<uint32_t> states;
    for (const std::string& c : modem->calls) {
      // MMCallState is a signed value on the bus.
      const int32_t state = value<int32_t>(getAll(MM, c, kMMCall), "State", 0);
      states.push_back(state > 0 ? static_cast<uint32_t>(state) : 0u);
    }
    publishCalls(states);
    // Read, change, write back: the radio state also carries dataEnabled, which refreshNetwork
    // sets, and a fresh struct would wipe it.
    ct::RadioState radio = ct::radio();
    radio.maxRate = rateOf(modem->current.allowed);
    radio.supported = ratesOf(modem->supported);
    ct::setRadio(radio);
  }

  // The user's own modes of this modem: from the state file when it names this modem, else
  // the modes it has now. Whatever an earlier run left lowered is given back.
  void meetModem() {
    modesInert = false;
    std::string problem;
    auto state = readState(opt.statePath, &problem);
    if (state && state->modem == modem->id) {
      saved = *state;
      own = saved.own;
      if (saved.lowered && modem->current != *own) {
        log("giving back the user's modes (" + describe(*own) +
            ") that an earlier run left lowered");
        std::lock_guard lock(mutex);
        // Uses the same slot as onSetter, but only when it is empty, so a rate that was asked for
        // in the meantime wins.
        if (!wantRate) wantRate = ct::Rate::R4G;
      }
      if (saved.dataOff) {
        log("switching cellular data back on, which an earlier run left off");
        std::lock_guard lock(mutex);
        if (!wantData) wantData = true;
      }
      return;
    }
    if (!state && problem != "none yet") log("ignoring the state file: " + problem);
    // A state file of another modem says nothing about this one. `own` is emptied so that
    // refreshModem adopts the current modes next.
    saved = SavedState{};
    saved.modem = modem->id;
    own.reset();
  }

  void adoptOwnModes() {
    own = modem->current;
    saved.own = *own;
    saved.lowered = false;
    log("the user's own modes: " + describe(*own));
    save();
  }

  void save() {
    // A dry run writes no state, and without a modem there is no identifier to file it under.
    if (opt.dryRun || saved.modem.empty()) return;
    std::string problem;
    if (!writeState(opt.statePath, saved, &problem)) {
      once("cannot write the state file " + opt.statePath + ": " + problem);
    }
  }

  void publishCalls(const std::vector<uint32_t>& states) {
    const host::CallState c = callOf(states);
    {
      std::lock_guard lock(mutex);
      if ((call == host::CallState::None) != (c == host::CallState::None)) {
        sys::trace(c == host::CallState::None ? "kelvaned: no call under way"
                                              : "kelvaned: a call is under way");
      }
      call = c;
    }
    // Called after the lock is released: code reached from here can use the getters, which take
    // the same non-recursive mutex, without a deadlock.
    host::listInCallCenter(c);
  }

  void refreshNetwork() {
    if (!present[NM]) {
      tell(NM, false);
      return;
    }
    // Gathers NetworkManager's state into a NetworkState, one call per object, and lets linkOf
    // derive what is published. Nothing is published before the last call has succeeded, so a
    // failure midway leaves the former readings in place.
    Props props = getAll(NM, kNMPath, kNM);
    NetworkState n;
    n.connectivity = value<uint32_t>(props, "Connectivity", kConnectivityUnknown);
    n.primaryConnection = path(props, "PrimaryConnection");
    n.primaryType = value<std::string>(props, "PrimaryConnectionType", "");
    n.wirelessEnabled = value<bool>(props, "WirelessEnabled", false);
    n.wwanEnabled = value<bool>(props, "WwanEnabled", false);
    for (const auto& a : value<std::vector<sdbus::ObjectPath>>(props, "ActiveConnections", {})) {
      Props ap = getAll(NM, a, kNMActive);
      ActiveConnection c;
      c.path = a;
      c.type = value<std::string>(ap, "Type", "");
      c.state = value<uint32_t>(ap, "State", 0);
      c.connection = path(ap, "Connection");
      c.uuid = value<std::string>(ap, "Uuid", "");
      c.specificObject = path(ap, "SpecificObject");
      for (const auto& d : value<std::vector<sdbus::ObjectPath>>(ap, "Devices", {})) {
        c.devices.push_back(d);
      }
      if (c.type == kTypeWifi && c.connection != "/") {
        auto settings = connectionSettings(c.connection);
        auto wifi = settings.find("802-11-wireless");
        if (wifi != settings.end()) c.wifiMode = value<std::string>(wifi->second, "mode", "");
        auto ipv4 = settings.find("ipv4");
        if (ipv4 != settings.end()) c.ipv4Method = value<std::string>(ipv4->second, "method", "");
      }
      n.active.push_back(std::move(c));
    }
    for (const auto& d : value<std::vector<sdbus::ObjectPath>>(props, "Devices", {})) {
      sdbus::Variant type;
      proxy(NM, d)
          ->callMethod("Get")
          .onInterface(kProperties)
          .withArguments(std::string(kNMDevice), std::string("DeviceType"))
          .withTimeout(timeoutUs())
          .storeResultsTo(type);
      if (type.containsValueOfType<uint32_t>() && type.get<uint32_t>() == kDeviceTypeModem) {
        n.modemDevices.push_back(d);
      }
    }
    tell(NM, true);
    modemDevices = n.modemDevices;
    gsmActive.clear();
    for (const ActiveConnection& c : n.active) {
      if (c.type == kTypeGsm) gsmActive.push_back(c);
    }
    const Link link = linkOf(n);
    cellularData = link.cellularData;
    {
      std::lock_guard lock(mutex);
      wifiPower = link.wifiPower;
      associated = link.associated;
      tethering = link.tethering;
      nmAirplane = link.airplane;
    }
    ct::RadioState radio = ct::radio();
    radio.dataEnabled = link.cellularData;
    ct::setRadio(radio);
    reach::setFlags(link.reach);
    // SpringBoard tells its Wi-Fi manager of a power change after the network has followed.
    if (lastWifiPower && *lastWifiPower != link.wifiPower) {
      // Not reached on the first reading, which has no predecessor to differ from. The message
      // goes through the main queue because this is the D-Bus thread.
      dispatchMainAsync([] { host::sendPowerStateDidChange(); });
    }
    lastWifiPower = link.wifiPower;
  }

  std::map<std::string, std::map<std::string, sdbus::Variant>> connectionSettings(
      const std::string& connection) {
    std::map<std::string, std::map<std::string, sdbus::Variant>> settings;
    proxy(NM, connection)
        ->callMethod("GetSettings")
        .onInterface(kNMConnection)
        .withTimeout(timeoutUs())
        .storeResultsTo(settings);
    return settings;
  }

  // The user's graphical session: the one XDG_SESSION_ID names, else the user's active
  // session of type wayland or x11.
  std::string findSession() {
    auto manager = proxy(Login, kLoginPath);
    sdbus::ObjectPath found("/");
    if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
      manager->callMethod("GetSession")
          .onInterface(kLoginManager)
          .withArguments(std::string(id))
          .withTimeout(timeoutUs())
          .storeResultsTo(found);
      return found;
    }
    sdbus::ObjectPath user;
    manager->callMethod("GetUser")
        .onInterface(kLoginManager)
        .withArguments(static_cast<uint32_t>(::getuid()))
        .withTimeout(timeoutUs())
        .storeResultsTo(user);
    using Sessions = std::vector<sdbus::Struct<std::string, sdbus::ObjectPath>>;
    for (const auto& s : value<Sessions>(getAll(Login, user, kLoginUser), "Sessions", {})) {
      Props props = getAll(Login, s.get<1>(), kLoginSession);
      const std::string type = value<std::string>(props, "Type", "");
      if ((type == "wayland" || type == "x11") && value<bool>(props, "Active", false)) {
        return s.get<1>();
      }
    }
    return {};
  }

  void refreshLock() {
    if (!present[Login]) {
      tell(Login, false);
      session_path.clear();
      return;
    }
    // The path is cached, since finding it can take several calls. It is looked up again after the
    // session has ended or logind has left the bus.
    if (session_path.empty()) {
      try {
        session_path = findSession();
      } catch (const sdbus::Error& e) {
        tell(Login, false, "no graphical session: " + e.getMessage());
        return;
      }
      if (session_path.empty()) {
        tell(Login, false, "no graphical session");
        return;
      }
    }
    bool hint;
    try {
      hint = value<bool>(getAll(Login, session_path, kLoginSession), "LockedHint", false);
    } catch (const sdbus::Error&) {
      session_path.clear();  // the session ended: look again next time
      throw;
    }
    tell(Login, true, "session " + session_path);
    // `lastLocked ||` asks whether there was an earlier reading, not what it said. A first reading
    // of unlocked therefore sends nothing, a first reading of locked sends a lock, and afterwards
    // each change sends one message.
    if (lastLocked != hint && (lastLocked || hint)) {
      // `locked` is not set here: the message reaches setLocked or setLockState through the
      // SpringBoard class, so a hook on that method sees the change.
      dispatchMainAsync([hint] { hint ? host::sendLock() : host::sendUnlock(); });
    }
    lastLocked = hint;
  }

  void refreshPower() {
    if (!present[UPower]) {
      tell(UPower, false);
      return;
    }
    const bool battery = value<bool>(getAll(UPower, kUPowerPath, kUPower), "OnBattery", true);
    tell(UPower, true);
    std::lock_guard lock(mutex);
    // `onAC` still holds the old reading, so equality with `battery` means a change: both true is
    // external power just unplugged.
    if (onAC == battery)
      sys::trace(battery ? "kelvaned: on battery" : "kelvaned: on external power");
    onAC = !battery;
  }

  void refreshRfkill() {
    bool airplaneOn = false;
    // Absence is not announced as a failure here: this source simply reads as off, and
    // NetworkManager's verdict remains in nmAirplane.
    if (present[Rfkill]) {
      airplaneOn = value<bool>(getAll(Rfkill, kRfkillPath, kRfkill), "AirplaneMode", false);
      tell(Rfkill, true);
    }
    std::lock_guard lock(mutex);
    rfkillAirplane = airplaneOn;
  }

  // ---- Acting ----

  void applyQueued() {
    // Takes the wishes out under the lock and acts after releasing it, because a bus call can last
    // up to the timeout and would block the getters. A wish is taken out even when it will come to
    // nothing, or stop would keep waiting for it.
    std::optional<bool> data;
    bool haveRate = false;
    ct::Rate rate = ct::Rate::Unknown;
    {
      std::lock_guard lock(mutex);
      data = wantData;
      wantData.reset();
      if (wantRate) {
        const bool busy = call != host::CallState::None;
        // At stop the holding back has a limit: once the deadline has passed, the pending change
        // is made even during a call.
        const bool force = stopping && monotonic() >= deadline;
        // Holding back makes sense only when the change could be sent. With no modem or after a
        // refusal, the wish goes on to setRate, which drops it at once, and run can end.
        if (busy && !force && modem && !modesInert && present[MM]) {
          // Held back until the call ends: a change of modes could drop it.
          once("holding the modes back while a call is under way");
        } else {
          haveRate = true;
          rate = *wantRate;
          wantRate.reset();
        }
      }
    }
    if (data) switchData(*data);
    if (haveRate) setRate(rate);
  }

  void setRate(ct::Rate rate) {
    // From here on a rate becomes modes the modem supports, with `saved.lowered` kept in step. The
    // flag is raised before the call and taken down only after success, so a process that dies in
    // between errs towards a needless restore, not a forgotten one.
    if (!modem || !present[MM] || modesInert) return;
    const std::optional<Modes> modes = modesFor(rate, modem->supported, own);
    if (!modes) {
      once(std::string("the modem supports no modes for ") + ct::rateName(rate) +
           "; the modes stay as they are");
      return;
    }
    const bool lowered = own && *modes != *own;
    // Nothing to send, but the flag may be out of date, for example when an earlier run ended
    // lowered and the user has since put the modes back.
    if (*modes == modem->current) {
      if (saved.lowered != lowered) {
        saved.lowered = lowered;
        save();
      }
      return;
    }
    const std::string what = "ModemManager SetCurrentModes((" + std::to_string(modes->allowed) +
                             ", " + std::to_string(modes->preferred) + ")) [" + describe(*modes) +
                             "] on " + modem->path;
    if (opt.dryRun) {
      log("would call " + what);
      return;
    }
    // Written first: a host killed during the call still knows the modes may be lowered.
    if (lowered && !saved.lowered) {
      saved.lowered = true;
      save();
    }
    try {
      proxy(MM, modem->path)
          ->callMethod("SetCurrentModes")
          .onInterface(kMMModem)
          .withArguments(ModePair{modes->allowed, modes->preferred})
          .withTimeout(timeoutUs())
          .storeResultsTo();
    } catch (const sdbus::Error& e) {
      modesInert = true;
      log("ModemManager refused SetCurrentModes (" + e.getName() + ": " + e.getMessage() +
          "); the maximum data rate is left alone");
      return;
    }
    if (!lowered && saved.lowered) {
      saved.lowered = false;
      save();
    }
  }

  void switchData(bool on) {
    if (!present[NM] || dataInert) return;
    // `owed` means that this program, in this run or an earlier one, switched the data off. Then
    // even running data goes through the steps below, because the devices may still have
    // Autoconnect off.
    const bool owed = saved.dataOff;
    if (on && cellularData && !owed) return;
    // With no gsm connection active there is nothing to switch off, and so no debt to record.
    if (!on && gsmActive.empty()) return;
    auto manager = proxy(NM, kNMPath);
    // Wraps each change below: a dry run logs it and counts as success, while a refusal makes data
    // inert and tells the caller to stop.
    auto call = [&](const std::string& what, const std::function<void()>& make) {
      if (opt.dryRun) {
        log("would call NetworkManager " + what);
        return true;
      }
      try {
        make();
        return true;
      } catch (const sdbus::Error& e) {
        dataInert = true;
        log("NetworkManager refused " + what + " (" + e.getName() + ": " + e.getMessage() +
            "); cellular data is left alone");
        return false;
      }
    };
    // The device's in-memory switch keeps it from connecting again; saved profiles stay as
    // the user made them.
    for (const std::string& device : modemDevices) {
      bool ok =
          call("Set Autoconnect=" + std::string(on ? "true" : "false") + " on " + device, [&] {
            proxy(NM, device)
                ->callMethod("Set")
                .onInterface(kProperties)
                .withArguments(std::string(kNMDevice), std::string("Autoconnect"),
                               sdbus::Variant(on))
                .withTimeout(timeoutUs())
                .storeResultsTo();
          });
      if (!ok) return;
    }
    if (!on) {
      // Written first, as for the modes.
      saved.dataOff = true;
      // The UUID is stored and not the path, because paths can change when NetworkManager
      // restarts. With several gsm connections active only the first is remembered.
      if (!gsmActive.front().uuid.empty()) saved.connection = gsmActive.front().uuid;
      if (!opt.dryRun) save();
      for (const ActiveConnection& c : gsmActive) {
        if (!call("DeactivateConnection(" + c.path + ")", [&] {
              manager->callMethod("DeactivateConnection")
                  .onInterface(kNM)
                  .withArguments(sdbus::ObjectPath(c.path))
                  .withTimeout(timeoutUs())
                  .storeResultsTo();
            })) {
          return;
        }
      }
      return;
    }
    if (!cellularData) {
      const std::string connection = gsmConnection();
      if (connection.empty()) {
        once("no saved mobile broadband connection to switch cellular data on with");
      } else {
        const std::string device = modemDevices.empty() ? "/" : modemDevices.front();
        if (!call("ActivateConnection(" + connection + ", " + device + ", /)", [&] {
              sdbus::ObjectPath active;
              manager->callMethod("ActivateConnection")
                  .onInterface(kNM)
                  .withArguments(sdbus::ObjectPath(connection), sdbus::ObjectPath(device),
                                 sdbus::ObjectPath("/"))
                  .withTimeout(timeoutUs())
                  .storeResultsTo(active);
            })) {
          return;
        }
      }
    }
    // The debt is settled only here, once no call was refused; an early return above keeps it
    // recorded for another attempt.
    saved.dataOff = false;
    save();
  }

  // The gsm connection to activate: the one the saver deactivated, else the first saved one.
  std::string gsmConnection() {
    auto settings = proxy(NM, kNMSettingsPath);
    // If the remembered connection has been deleted since, the lookup throws, and the empty
    // handler falls through to the search of the saved connections.
    if (!saved.connection.empty()) {
      try {
        sdbus::ObjectPath found;
        settings->callMethod("GetConnectionByUuid")
            .onInterface(kNMSettings)
            .withArguments(saved.connection)
            .withTimeout(timeoutUs())
            .storeResultsTo(found);
        return found;
      } catch (const sdbus::Error&) {
      }
    }
    try {
      std::vector<sdbus::ObjectPath> all;
      settings->callMethod("ListConnections")
          .onInterface(kNMSettings)
          .withTimeout(timeoutUs())
          .storeResultsTo(all);
      for (const auto& c : all) {
        auto s = connectionSettings(c);
        auto conn = s.find("connection");
        if (conn != s.end() && value<std::string>(conn->second, "type", "") == kTypeGsm) return c;
      }
    } catch (const sdbus::Error&) {
    }
    return {};
  }

  // ---- The thread ----

  void run() {
    for (;;) {
      connect();
      pump();
      for (int s = 0; s < kServices; ++s) {
        if (dirty[s]) refresh(static_cast<Service>(s));
      }
      // While a refresh waits for its reply, the connection may take in signals and queue them.
      // They are handled here, and their marks make the check before the sleep go round again.
      pump();
      applyQueued();
      double wait = -1;
      {
        std::unique_lock lock(mutex);
        // Set after the first full pass, so that start returns with whatever readings could be had
        // already published.
        if (!ready) {
          ready = true;
          cv.notify_all();
        }
        // The thread ends only when both slots are empty, so a restore asked for just before stop
        // is still attempted, or dropped as inert.
        if (stopping && !wantRate && !wantData) return;
        if (stopping) wait = std::max(0.0, deadline - monotonic());
      }
      // The sleep ends in time for the next bus attempt. A negative wait means no limit so far, so
      // it cannot go into min directly.
      if (!system) {
        const double untilRetry = std::max(0.0, retryAt - monotonic());
        wait = wait < 0 ? untilRetry : std::min(wait, untilRetry);
      }
      bool again = false;
      for (int s = 0; s < kServices; ++s) again = again || dirty[s];
      if (again) continue;
      waitForEvents(wait);
    }
  }

  void waitForEvents(double wait) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = pollfd{wakeFd, POLLIN, 0};
    for (auto* bus : {system.get(), session.get()}) {
      if (!bus) continue;
      auto data = bus->getEventLoopPollData();
      fds[n++] = pollfd{data.fd, data.events, 0};
      if (auto rel = data.getRelativeTimeout()) {
        const double s = std::chrono::duration<double>(*rel).count();
        wait = wait < 0 ? s : std::min(wait, s);
      }
    }
    // Adding one keeps poll from returning just short of the time and spinning: 0.0004 seconds
    // gives 1 ms, not 0. A negative wait becomes -1, with which poll sleeps until an event.
    const int ms = wait < 0 ? -1 : static_cast<int>(wait * 1000.0 + 1.0);
    if (::poll(fds, static_cast<nfds_t>(n), ms) > 0 && (fds[0].revents & POLLIN)) {
      // Reading resets the counter to zero; left unread, it would keep the descriptor readable and
      // poll would return at once each time.
      uint64_t count;
      [[maybe_unused]] auto r = ::read(wakeFd, &count, sizeof count);
    }
  }
};

DbusDevice::DbusDevice(DeviceOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {
  // Non-blocking, so neither wake nor the thread can hang on it. Should creation fail, the -1 is
  // skipped by wake and ignored by poll.
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DbusDevice::~DbusDevice() {
  stop();
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

// Waits at most `limit` seconds for the first pass. A slow bus does not fail the start: the
// getters then answer their initial values until the thread catches up.
void DbusDevice::start(double limit) {
  Impl& m = *impl_;
  m.thread = std::thread([&m] { m.run(); });
  std::unique_lock lock(m.mutex);
  m.cv.wait_for(lock, std::chrono::duration<double>(limit), [&m] { return m.ready; });
}

void DbusDevice::onSetter(const ct::SetterCall& call) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mutex);
    if (call.kind == ct::SetterCall::MaxRate) {
      m.wantRate = call.newRate;
    } else {
      m.wantData = call.newData;
    }
  }
  m.wake();
}

// Does nothing when the thread was never started or is already joined, so the destructor can call
// it again. Otherwise it blocks until the wishes are settled; the deadline limits how long a call
// may hold a rate back.
void DbusDevice::stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  {
    std::lock_guard lock(m.mutex);
    m.stopping = true;
    m.deadline = monotonic() + m.opt.stopTimeout;
  }
  m.wake();
  m.thread.join();
}

bool DbusDevice::wifiPower() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->wifiPower;
}
bool DbusDevice::associated() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->associated;
}
bool DbusDevice::airplane() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->nmAirplane || impl_->rfkillAirplane;
}
bool DbusDevice::tethering() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->tethering;
}
void DbusDevice::setTethering(bool) {
  // The hotspot is the user's to switch in the network settings.
}
bool DbusDevice::onAC() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->onAC;
}
host::CallState DbusDevice::call() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->call;
}
// This is what SpringBoard was last told, so it trails the session's LockedHint until the main
// queue has run.
bool DbusDevice::locked() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->locked;
}
void DbusDevice::setLocked(bool locked) {
  std::lock_guard lock(impl_->mutex);
  impl_->locked = locked;
}
// Zero locks and one unlocks, the values that sendLock and sendUnlock send; other states leave the
// record as it is.
void DbusDevice::setLockState(int state) {
  std::lock_guard lock(impl_->mutex);
  if (state == 0) impl_->locked = true;
  if (state == 1) impl_->locked = false;
}

}  // namespace kelvaned
