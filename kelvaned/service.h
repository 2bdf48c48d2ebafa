// One service on a bus as the bus thread follows it: who owns its name, whether what it told
// is worth reading again, and one log line each time its part turns usable or inert. Each
// service kelvaned reads is a subclass with its own state, its own signals and its own reads;
// all of it runs on the bus thread, except the few answers a subclass publishes for the
// device interface under a mutex of its own.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kelvaned/context.h"

namespace kelvaned {

using Props = std::map<std::string, sdbus::Variant>;
using Settings = std::map<std::string, Props>;

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// A property of the type wanted, else `fallback`.
template <class T>
T value(const Props& props, const char* key, T fallback) {
  auto it = props.find(key);
  if (it == props.end() || !it->second.containsValueOfType<T>()) return fallback;
  return it->second.get<T>();
}
// An object path property, "/" when missing.
std::string pathValue(const Props& props, const char* key);

class Service {
 public:
  struct Names {
    const char* name;   // the well-known bus name
    const char* title;  // as the log names it
    const char* inert;  // what is left alone while it is away
    bool optional;      // absent without a log line (a session service)
  };
  Service(Context& ctx, Names names) : ctx_(ctx), names_(names) {}
  virtual ~Service() = default;
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // A new connection to the bus the service lives on, or nullptr when that bus is gone:
  // adds the signal matches, looks up the name's owner and marks everything to read.
  void attach(sdbus::IConnection* bus);
  // Whether a signal or an owner change asked for a read since the last refresh.
  bool dirty() const { return dirty_; }
  // Reads the service again (or tells that it is away).
  void refresh();
  bool present() const { return bus_ && present_; }

 protected:
  // Reads everything; the service is on the bus. An sdbus::Error is logged (once until a read
  // works again) and the next signal reads again.
  virtual void read() = 0;
  // The service is not on the bus (or its bus is gone).
  virtual void absent() {}
  // Signals beyond PropertiesChanged that mark the service to read again (the text after
  // "type='signal',sender='NAME',").
  virtual std::vector<std::string> moreSignals() const { return {}; }
  // A PropertiesChanged signal of `path` and `iface`, offered before it marks the service to
  // read again: true when the subclass took all it needs from the values it carries, so that
  // no read follows. Not offered while a read is due anyway.
  virtual bool take(const std::string& /*path*/, const std::string& /*iface*/,
                    const Props& /*changed*/, const std::vector<std::string>& /*invalidated*/) {
    return false;
  }

  std::unique_ptr<sdbus::IProxy> proxy(const std::string& objectPath);
  Props getAll(const std::string& objectPath, const char* iface);
  // One line when the part turns usable or inert.
  void tell(bool usable, const std::string& detail = {});

  Context& ctx_;

 private:
  void lookUpOwner();

  Names names_;
  sdbus::IConnection* bus_ = nullptr;
  std::vector<sdbus::Slot> slots_;
  bool present_ = false;
  std::string owner_;  // the unique name that owns the service's name
  bool dirty_ = false;
  std::optional<bool> announced_;  // the state the log last told
  bool wasUsable_ = false;
  bool readFailed_ = false;  // told since the last read that worked
};

}  // namespace kelvaned
