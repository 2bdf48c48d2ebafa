// A network connectivity monitor for a host name. The host (the simulated device) owns the
// connection flags; every change of a host's classification is reported to the monitors
// created for it, each report on a thread of its own.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/values.h"

namespace reach {

// The system's connection flags for a host name.
struct Flags {
  bool reachable = false;
  bool connectionRequired = false;  // a transient connection must first be established
  bool isWWAN = false;              // reachable through the cellular interface
  bool operator==(const Flags&) const = default;
};

class Monitor;
using Handler = std::function<void(Monitor*)>;

class Monitor : public objc_object {
 public:
  KLV_RUNTIME_CLASS(Reachability);
  // nullptr when the system cannot watch that name.
  static Ref<Monitor> forHostName(const std::string& host);
  void setReachableHandler(Handler h);
  void setUnreachableHandler(Handler h);
  // Starts reporting; the first report (the state known now) follows at once.
  bool startNotifier();
  // YES when the host is reachable and not through the cellular interface.
  bool isReachableViaWiFi() const;
  bool isReachable() const;
  const std::string& host() const { return host_; }

  explicit Monitor(std::string host);
  ~Monitor() override;

  // Queues one report of `f`; reports are delivered one after another on a worker thread.
  void enqueue(const Flags& f);

 private:
  void drain();
  std::string host_;
  std::mutex mutex_;
  Handler reachable_, unreachable_;
  bool started_ = false;
  bool draining_ = false;
  std::vector<Flags> queue_;
};

// ---- The host side ----
// Sets the flags the system reports for every host; started monitors hear of every change.
void setFlags(const Flags& f);
Flags flags();
// Whether monitors can be created at all.
void setAvailable(bool available);

}  // namespace reach
