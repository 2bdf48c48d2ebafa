#include "kelvaned/service.h"

namespace kelvaned {

std::string pathValue(const Props& props, const char* key) {
  return value<sdbus::ObjectPath>(props, key, sdbus::ObjectPath("/"));
}

bool Context::save() {
  if (options.dryRun || saved.modem.empty()) return true;
  std::string problem;
  if (writeState(options.statePath, saved, &problem)) return true;
  once("cannot write the state file " + options.statePath + ": " + problem);
  return false;
}

void Service::attach(sdbus::IConnection* bus) {
  slots_.clear();
  bus_ = bus;
  present_ = false;
  owner_.clear();
  dirty_ = true;
  if (!bus_) return;
  const std::string name = names_.name;
  slots_.push_back(
      bus_->addMatch("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
                     "member='NameOwnerChanged',arg0='" +
                         name + "'",
                     [this, name](sdbus::Message& m) {
                       std::string changed, before, after;
                       m >> changed >> before >> after;
                       if (changed != name) return;
                       owner_ = after;
                       present_ = !after.empty();
                       dirty_ = true;
                     }));
  // The bus routes by the well-known name, but sd-bus may hand a signal to every handler
  // whose rule it matches, so each one also checks that the service's owner sent it. Only
  // the signals that tell of a change count (the mocks of the tests announce every call).
  auto mark = [this](sdbus::Message& m) {
    if (m.getSender() == owner_) dirty_ = true;
  };
  const std::string from = "type='signal',sender='" + name + "',";
  slots_.push_back(bus_->addMatch(
      from + "interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
      [this](sdbus::Message& m) {
        if (m.getSender() != owner_) return;
        if (!dirty_) {
          try {
            std::string iface;
            Props changed;
            std::vector<std::string> invalidated;
            m >> iface >> changed >> invalidated;
            if (take(m.getPath(), iface, changed, invalidated)) return;
          } catch (const sdbus::Error&) {
            // Not the signal's usual arguments: the read tells what is there.
          }
        }
        dirty_ = true;
      }));
  for (const std::string& rule : moreSignals()) slots_.push_back(bus_->addMatch(from + rule, mark));
  lookUpOwner();
}

void Service::lookUpOwner() {
  try {
    auto dbus = sdbus::createProxy(*bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus");
    dbus->callMethod("GetNameOwner")
        .onInterface("org.freedesktop.DBus")
        .withArguments(std::string(names_.name))
        .withTimeout(ctx_.timeoutUs())
        .storeResultsTo(owner_);
  } catch (const sdbus::Error& e) {
    owner_.clear();
    // Not on the bus now is the usual answer; anything else is worth a line.
    if (e.getName() != "org.freedesktop.DBus.Error.NameHasNoOwner") {
      ctx_.once(std::string("cannot ask the bus who owns ") + names_.name + " (" + e.getName() +
                ": " + e.getMessage() + ")");
    }
  }
  present_ = !owner_.empty();
}

void Service::refresh() {
  dirty_ = false;
  if (!bus_) {
    if (!names_.optional) tell(false, "no system bus");
    absent();
    return;
  }
  if (!present_) {
    if (!names_.optional) tell(false);
    absent();
    return;
  }
  try {
    read();
    readFailed_ = false;
  } catch (const sdbus::Error& e) {
    // Its name still has an owner, so the service has not gone away (that is told when the
    // name loses its owner): it answered nonsense, or is on its way out. The next signal
    // reads again.
    if (!readFailed_) {
      ctx_.log(std::string("cannot read ") + names_.title + " (" + e.getName() + ": " +
               e.getMessage() + "); reading again at its next signal");
    }
    readFailed_ = true;
  }
}

std::unique_ptr<sdbus::IProxy> Service::proxy(const std::string& objectPath) {
  return sdbus::createProxy(*bus_, names_.name, objectPath);
}

Props Service::getAll(const std::string& objectPath, const char* iface) {
  Props props;
  proxy(objectPath)
      ->callMethod("GetAll")
      .onInterface(kProperties)
      .withArguments(std::string(iface))
      .withTimeout(ctx_.timeoutUs())
      .storeResultsTo(props);
  return props;
}

void Service::tell(bool usable, const std::string& detail) {
  if (announced_ == usable) return;
  const bool first = !announced_;
  announced_ = usable;
  const std::string title = names_.title;
  if (usable) {
    const bool before = wasUsable_;
    wasUsable_ = true;
    ctx_.log(title + (before ? " is back" : " found") + (detail.empty() ? "" : ": " + detail));
  } else {
    ctx_.log(title + (first || !wasUsable_ ? " is not running" : " went away") +
             (detail.empty() ? "" : " (" + detail + ")") + "; " + names_.inert);
  }
}

}  // namespace kelvaned
