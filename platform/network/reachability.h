// A network connectivity monitor for a host name. The host (the simulated device) owns the
// connection flags; every change of a host's classification is reported to the monitors
// created for it, each report on a thread of its own.
#pragma once

#include <functional>
#include <string>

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

 private:
  friend void report(const std::string&, const Flags&);
  void deliver(const Flags& f);
  std::string host_;
  Handler reachable_, unreachable_;
  bool started_ = false;
};

// ---- The host side ----
// Sets the flags the system reports for `host` (every host when empty); monitors of that
// host hear of a change of classification.
void setFlags(const Flags& f, const std::string& host = "");
Flags flags(const std::string& host);
// Whether monitors can be created at all.
void setAvailable(bool available);

}  // namespace reach
