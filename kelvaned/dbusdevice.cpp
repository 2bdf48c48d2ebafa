#include "kelvaned/dbusdevice.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <sdbus-c++/sdbus-c++.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kelvaned/airplane.h"
#include "kelvaned/modem.h"
#include "kelvaned/network.h"
#include "kelvaned/power.h"
#include "kelvaned/session.h"
#include "platform/foundation/runloop.h"

namespace kelvaned {
namespace {

// Seconds between attempts to reach a bus that is not there.
constexpr double kBusRetry = 5;
// Seconds a lowering of the modes waits for the mobile broadband connection to go down.
constexpr double kDataDownLimit = 10;
// Seconds a switch-off of data waits for a dial in progress to end.
constexpr double kDialLimit = 60;

double monotonic() {
  return monotonicSeconds();
}

}  // namespace

struct DbusDevice::Impl {
  explicit Impl(DeviceOptions o) : ctx(std::move(o)) {
    ctx.offerRate = [this](ct::Rate rate) {
      std::lock_guard lock(mutex);
      if (!wantRate) wantRate = rate;
    };
    ctx.offerData = [this](bool on) {
      std::lock_guard lock(mutex);
      if (!wantData) wantData = on;
    };
  }

  // ---- The bus thread's own ----
  Context ctx;
  // Before the services: their signal matches go first.
  std::unique_ptr<sdbus::IConnection> systemBus, sessionBus;
  ModemService modem{ctx};
  NetworkService network{ctx};
  SessionService session{ctx};
  PowerService power{ctx};
  AirplaneService airplane{ctx};
  double retryAt = 0;
  bool sessionTried = false;
  bool stopGiveBack = false;
  double dataDownBy = 0;  // monotonic: until then a lowering waits for data to go down
  double dialEndBy = 0;   // monotonic: until then a switch-off of data waits for the dial

  // ---- Shared with the other threads, under `mutex` ----
  mutable std::mutex mutex;
  std::condition_variable cv;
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

  std::array<Service*, 5> services() { return {&modem, &network, &session, &power, &airplane}; }
  std::array<Service*, 4> systemServices() { return {&modem, &network, &session, &power}; }

  bool stopRequested() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  void wake() {
    uint64_t one = 1;
    if (wakeFd >= 0) [[maybe_unused]]
      auto n = ::write(wakeFd, &one, sizeof one);
  }

  // ---- Buses ----

  void connect() {
    if (!systemBus && monotonic() >= retryAt) {
      try {
        systemBus = sdbus::createSystemBusConnection();
        for (Service* s : systemServices()) s->attach(systemBus.get());
        if (retryAt > 0) ctx.log("the system bus is back");
      } catch (const sdbus::Error& e) {
        systemBus.reset();
        for (Service* s : systemServices()) s->attach(nullptr);
        if (retryAt == 0) {
          ctx.log("cannot reach the system bus (" + e.getMessage() + "); trying again");
        }
        retryAt = monotonic() + kBusRetry;
      }
    }
    if (!sessionBus && !sessionTried) {
      sessionTried = true;  // the session bus is optional: one attempt
      try {
        sessionBus = sdbus::createSessionBusConnection();
        airplane.attach(sessionBus.get());
      } catch (const sdbus::Error& e) {
        sessionBus.reset();
        airplane.attach(nullptr);
        ctx.log("no session bus (" + e.getMessage() + "); gnome-settings-daemon's airplane " +
                "mode is not followed");
      }
    }
  }

  void dropBuses(const std::string& why) {
    ctx.log("lost a bus connection (" + why + ")");
    for (Service* s : services()) s->attach(nullptr);
    systemBus.reset();
    sessionBus.reset();
    sessionTried = false;
    retryAt = monotonic() + kBusRetry;
  }

  void pump() {
    for (auto* bus : {&systemBus, &sessionBus}) {
      if (!*bus) continue;
      try {
        while ((*bus)->processPendingRequest()) {
        }
      } catch (const sdbus::Error& e) {
        dropBuses(e.getMessage());
        return;
      }
    }
  }

  // ---- Acting ----

  // Going down, data goes off first and the modes follow once the connection is down (a modem
  // with one port refuses a change of modes while connected); going up, the modes come first
  // and then data.
  void applyQueued() {
    std::optional<bool> data;
    std::optional<ct::Rate> rate;
    {
      std::lock_guard lock(mutex);
      data = wantData;
      wantData.reset();
      if (wantRate) {
        const bool busy = modem.call() != host::CallState::None;
        const bool force = stopping && monotonic() >= deadline;
        if (busy && !force && modem.usable()) {
          // Held back until the call ends: a change of modes could drop it.
          ctx.once("holding the modes back while a call is under way");
        } else {
          rate = wantRate;
          wantRate.reset();
        }
      }
    }
    if (data) ctx.dataAsked = *data;
    // A dial in progress is let finish: on a modem with one port, ModemManager does not hang
    // up a dial it is asked to cancel, and the port it leaves in data mode refuses every
    // later command, the lowering's change of modes too. Once up, the connection goes down
    // as any other.
    bool dialling = false;
    if (data == false && network.gsmDialling()) {
      if (dialEndBy == 0) dialEndBy = monotonic() + kDialLimit;
      dialling = monotonic() < dialEndBy;
    }
    if (!dialling) dialEndBy = 0;
    if (dialling) {
      ctx.once(
          "holding cellular data's switch-off until the mobile broadband connection has "
          "dialled");
      std::lock_guard lock(mutex);
      if (!wantData) wantData = false;
    } else if (data == false) {
      const bool off = network.switchData(false);
      dataDownBy = off && !ctx.options.dryRun ? monotonic() + kDataDownLimit : 0;
    }
    const bool connected = network.gsmUp() || modem.connected();
    if (rate && ctx.dataAsked == false && modem.lowers(*rate) &&
        (dialling || (connected && monotonic() < dataDownBy))) {
      ctx.once("holding the modes back until the mobile broadband connection is down");
      std::lock_guard lock(mutex);
      if (!wantRate) wantRate = rate;
      rate.reset();
    }
    if (rate) modem.setRate(*rate);
    if (data == true) network.switchData(true);
  }

  // When the loop must look again without a signal: a lowering waiting for data to go down,
  // a registration window running out.
  double nextWait(double wait) {
    auto sooner = [&](double at) {
      const double in = std::max(0.0, at - monotonic());
      wait = wait < 0 ? in : std::min(wait, in);
    };
    bool held, dataHeld;
    {
      std::lock_guard lock(mutex);
      held = wantRate.has_value();
      dataHeld = wantData.has_value();
    }
    if (held && dataDownBy > monotonic()) sooner(dataDownBy);
    if (dataHeld && dialEndBy > monotonic()) sooner(dialEndBy);
    if (auto at = modem.deadline()) sooner(*at);
    return wait;
  }

  // ---- The thread ----

  void run() {
    for (;;) {
      connect();
      pump();
      for (Service* s : services()) {
        if (s->dirty()) s->refresh();
      }
      pump();
      if (stopRequested() && !stopGiveBack) {
        // What the state file still owes is given back too: a refused raise or switch is tried
        // again, whatever the library believes it has given back already.
        stopGiveBack = true;
        if (ctx.saved.lowered) ctx.offerRate(ct::Rate::R4G);
        if (ctx.saved.dataOff) ctx.offerData(true);
      }
      applyQueued();
      modem.tick(monotonic());
      double wait = -1;
      {
        std::unique_lock lock(mutex);
        if (!ready) {
          ready = true;
          cv.notify_all();
        }
        if (stopping && !wantRate && !wantData) return;
        if (stopping) wait = std::max(0.0, deadline - monotonic());
      }
      if (!systemBus) {
        const double untilRetry = std::max(0.0, retryAt - monotonic());
        wait = wait < 0 ? untilRetry : std::min(wait, untilRetry);
      }
      bool again = false;
      for (Service* s : services()) again = again || s->dirty();
      if (again) continue;
      waitForEvents(nextWait(wait));
    }
  }

  void waitForEvents(double wait) {
    pollfd fds[3];
    int n = 0;
    fds[n++] = pollfd{wakeFd, POLLIN, 0};
    for (auto* bus : {systemBus.get(), sessionBus.get()}) {
      if (!bus) continue;
      auto data = bus->getEventLoopPollData();
      fds[n++] = pollfd{data.fd, data.events, 0};
      if (auto rel = data.getRelativeTimeout()) {
        const double s = std::chrono::duration<double>(*rel).count();
        wait = wait < 0 ? s : std::min(wait, s);
      }
    }
    const int ms = wait < 0 ? -1 : static_cast<int>(wait * 1000.0 + 1.0);
    if (::poll(fds, static_cast<nfds_t>(n), ms) > 0 && (fds[0].revents & POLLIN)) {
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
  // The library makes its calls for one change in one turn of the main run loop (the rate,
  // then data): woken after that turn, the bus thread sees them together and can order them.
  if (RunLoop::isMainThread()) {
    dispatchMainAsync([&m] { m.wake(); });
  } else {
    m.wake();
  }
}

void DbusDevice::stop() {
  Impl& m = *impl_;
  if (!m.thread.joinable()) return;
  {
    std::lock_guard lock(m.mutex);
    m.stopping = true;
    m.deadline = monotonic() + m.ctx.options.stopTimeout;
  }
  m.wake();
  m.thread.join();
}

bool DbusDevice::wifiPower() const {
  return impl_->network.published().wifiPower;
}
bool DbusDevice::associated() const {
  return impl_->network.published().associated;
}
bool DbusDevice::airplane() const {
  return impl_->network.published().airplane || impl_->airplane.airplane();
}
bool DbusDevice::tethering() const {
  return impl_->network.published().tethering;
}
void DbusDevice::setTethering(bool) {
  // The hotspot is the user's to switch in the network settings.
}
bool DbusDevice::onAC() const {
  return impl_->power.onAC();
}
host::CallState DbusDevice::call() const {
  return impl_->modem.call();
}
bool DbusDevice::locked() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->locked;
}
void DbusDevice::setLocked(bool locked) {
  std::lock_guard lock(impl_->mutex);
  impl_->locked = locked;
}
void DbusDevice::setLockState(int state) {
  std::lock_guard lock(impl_->mutex);
  if (state == 0) impl_->locked = true;
  if (state == 1) impl_->locked = false;
}

}  // namespace kelvaned
