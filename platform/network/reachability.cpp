/*
 * Hands one process-wide set of connection flags to the monitors that have been started.
 * `setFlags` stores a changed value and passes it to each of them; `enqueue` appends it to the
 * monitor's own queue, and `drain`, on a worker, calls the handler that fits. The system lock
 * guards the flags and the list, a monitor's lock its handlers and queue. Where both are held, the
 * system lock comes first.
 */
#include "platform/network/reachability.h"

#include "platform/foundation/runloop.h"

namespace reach {
namespace {

struct System {
  std::mutex mutex;
  Flags flags;
  bool available = true;
  std::vector<Ref<Monitor>> started;  // a started monitor keeps itself alive
};

System& sys() {
  static System* s = new System;  // lives for the whole process
  return *s;
}

bool counts(const Flags& f) {
  return f.reachable && !f.connectionRequired;
}

}  // namespace

Class Monitor::runtimeClass() {
  static Class cls = objc_defineClass(kClassName, NSObjectClass());
  return cls;
}

Monitor::Monitor(std::string host) : objc_object(runtimeClass()), host_(std::move(host)) {}
Monitor::~Monitor() = default;

Ref<Monitor> Monitor::forHostName(const std::string& host) {
  {
    std::lock_guard lock(sys().mutex);
    if (!sys().available || host.empty()) return nullptr;
  }
  return objc::make<Monitor>(host);
}

void Monitor::setReachableHandler(Handler h) {
  std::lock_guard lock(mutex_);
  reachable_ = std::move(h);
}

void Monitor::setUnreachableHandler(Handler h) {
  std::lock_guard lock(mutex_);
  unreachable_ = std::move(h);
}

bool Monitor::startNotifier() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return true;
    started_ = true;
  }
  // Registering and queueing the first report under the system lock keeps every later
  // change behind it.
  std::lock_guard lock(sys().mutex);
  sys().started.emplace_back(this);
  enqueue(sys().flags);
  return true;
}

bool Monitor::isReachableViaWiFi() const {
  Flags f = flags();
  return f.reachable && !f.isWWAN;
}

bool Monitor::isReachable() const {
  return counts(flags());
}

void Monitor::enqueue(const Flags& f) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return;
    queue_.push_back(f);
    // While `draining_` is set a worker is already emptying the queue, so a second one would let
    // reports overlap.
    if (!draining_) start = draining_ = true;
  }
  if (start) {
    Ref<Monitor> self(this);
    RunLoop::startWorker([self] { self->drain(); });
  }
}

void Monitor::drain() {
  for (;;) {
    Flags f;
    Handler h;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      f = queue_.front();
      queue_.erase(queue_.begin());
      // A reachable host that still needs a connection counts as unreachable here.
      h = counts(f) ? reachable_ : unreachable_;
    }
    // Called on a copy and without the lock, so a handler may set handlers itself.
    if (h) h(this);
  }
}

void setFlags(const Flags& f) {
  std::vector<Ref<Monitor>> monitors;
  {
    std::lock_guard lock(sys().mutex);
    // Setting equal flags again reports nothing.
    if (sys().flags == f) return;
    sys().flags = f;
    monitors = sys().started;
  }
  for (auto& m : monitors) m->enqueue(f);
}

Flags flags() {
  std::lock_guard lock(sys().mutex);
  return sys().flags;
}

void setAvailable(bool available) {
  std::lock_guard lock(sys().mutex);
  sys().available = available;
}

}  // namespace reach
