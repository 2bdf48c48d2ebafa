#include "kelvaned/status_service.h"

#include <sdbus-c++/sdbus-c++.h>

#include <cmath>

#include "kelvaned/mapping.h"

#include "common/settings.h"
#include "host/surface.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/runloop.h"

namespace kelvaned {

namespace why = kelvane::why;

namespace {

// "2G", "3G", "4G"; empty for a rate not known.
std::string rateText(ct::Rate rate) {
  return rate == ct::Rate::Unknown ? std::string() : std::string(ct::rateName(rate));
}

// "lock after 10 s", "schedule", "retry of lock".
std::string decisionText(const why::Text& t) {
  std::string out(why::word(t.occasion));
  if (t.occasion == why::Occasion::Lock && t.after >= 0)
    out += " after " + std::to_string(t.after) + " s";
  return t.retry ? "retry of " + out : out;
}

}  // namespace

std::vector<std::string> changedProperties(const Status& a, const Status& b) {
  std::vector<std::string> out;
  if (a.rate != b.rate) out.push_back("Rate");
  if (a.data != b.data) out.push_back("Data");
  if (a.since != b.since) out.push_back("Since");
  if (a.occasion != b.occasion) out.push_back("Occasion");
  if (a.reason != b.reason) out.push_back("Reason");
  if (a.owed != b.owed) out.push_back("Owed");
  if (a.nextSwitch != b.nextSwitch) out.push_back("NextSwitch");
  if (a.nextSwitchAt != b.nextSwitchAt) out.push_back("NextSwitchAt");
  if (a.modem != b.modem) out.push_back("Modem");
  return out;
}

void StatusModel::onTrace(const std::string& text) {
  std::optional<why::Text> t = why::parse(text);
  if (!t) return;
  std::lock_guard lock(mutex_);
  switch (t->kind) {
    case why::Text::Switch:
      occasion_ = std::string(why::word(t->occasion));
      status_.reason.clear();
      break;
    case why::Text::Held:
    case why::Text::Skipped:
      status_.reason = std::string(why::word(t->reason));
      break;
    case why::Text::Status: {
      const std::string owes(why::field(*t, "owes"));
      status_.owed = owes == "none" ? "" : owes;
      break;
    }
  }
}

void StatusModel::onSetter(const ct::SetterCall& call, int64_t now) {
  std::lock_guard lock(mutex_);
  if (call.kind == ct::SetterCall::MaxRate) {
    rateSet_ = true;
    const std::string rate = rateText(call.newRate);
    if (rate == status_.rate) return;
    status_.rate = rate;
  } else {
    if (call.newData == status_.data) return;
    status_.data = call.newData;
  }
  status_.since = now;
  status_.occasion = occasion_;
}

void StatusModel::onModem(bool present, uint32_t allowed, const std::string& text) {
  std::lock_guard lock(mutex_);
  status_.modem = text;
  // Until the saver sets a rate, the one in force is what the modem allows.
  if (!rateSet_ && present) status_.rate = rateText(rateOf(allowed));
}

void StatusModel::onPlan(const std::string& which, int64_t at) {
  std::lock_guard lock(mutex_);
  status_.nextSwitch = which;
  status_.nextSwitchAt = which.empty() ? 0 : at;
}

Status StatusModel::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::string settingsLine(const NSDictionary* domain) {
  std::string out = "settings:";
  for (const kelvane::Setting& s : kelvane::kSettings) {
    out += std::string(" ") + s.key + "=";
    if (s.type == kelvane::KeyType::Records) {
      auto* records = domain ? objc::as<NSArray>(domain->objectForKey(s.key)) : nullptr;
      out += std::to_string(records ? records->count() : 0);
    } else {
      const int v = kelvane::valueInForce(domain, s.key);
      out += s.type == kelvane::KeyType::Switch ? (v ? "on" : "off") : std::to_string(v);
    }
  }
  return out;
}

std::optional<std::string> heldLine(const std::string& trace) {
  std::optional<why::Text> t = why::parse(trace);
  if (!t || (t->kind != why::Text::Held && t->kind != why::Text::Skipped)) return std::nullopt;
  std::string reason(why::word(t->reason));
  if (t->kind == why::Text::Skipped) return "skipped " + decisionText(*t) + ": " + reason;
  if (t->reason == why::Reason::App && !t->app.empty()) reason += " " + t->app;
  const long in = std::lround(t->in);
  return "held " + decisionText(*t) + ": " + reason + "; tried again in " + std::to_string(in) +
         " s";
}

struct StatusService::Impl {
  std::unique_ptr<sdbus::IConnection> bus;
  std::unique_ptr<sdbus::IObject> object;
  Status offered;
  int source = -1;

  void serve() {
    try {
      while (bus->processPendingRequest()) {
      }
    } catch (const sdbus::Error&) {
      // A request that cannot be answered is dropped; the next ones are served.
    }
  }
};

StatusService::StatusService() : impl_(std::make_unique<Impl>()) {}

StatusService::~StatusService() {
  stop();
}

bool StatusService::start(std::string* why) {
  Impl& m = *impl_;
  try {
    m.bus = sdbus::createSessionBusConnection(kStatusBusName);
    m.object = sdbus::createObject(*m.bus, kStatusPath);
    Status& s = m.offered;
    auto property = [&](const char* name, auto getter) {
      m.object->registerProperty(name).onInterface(kStatusInterface).withGetter(getter);
    };
    property("Rate", [&s] { return s.rate; });
    property("Data", [&s] { return s.data; });
    property("Since", [&s] { return s.since; });
    property("Occasion", [&s] { return s.occasion; });
    property("Reason", [&s] { return s.reason; });
    property("Owed", [&s] { return s.owed; });
    property("NextSwitch", [&s] { return s.nextSwitch; });
    property("NextSwitchAt", [&s] { return s.nextSwitchAt; });
    property("Modem", [&s] { return s.modem; });
    m.object->finishRegistration();
  } catch (const sdbus::Error& e) {
    *why = e.getMessage();
    m.object.reset();
    m.bus.reset();
    return false;
  }
  // sd-bus keeps one descriptor for the connection's whole life.
  m.source = RunLoop::main()->addSource(m.bus->getEventLoopPollData().fd, [&m] { m.serve(); });
  m.serve();
  return true;
}

void StatusService::publish(const Status& status) {
  Impl& m = *impl_;
  std::vector<std::string> changed = changedProperties(m.offered, status);
  if (changed.empty()) return;
  m.offered = status;
  if (!m.object) return;
  try {
    m.object->emitPropertiesChangedSignal(kStatusInterface, changed);
    m.serve();
  } catch (const sdbus::Error&) {
    // The bus is gone; what is asked later is answered from `offered`.
  }
}

void StatusService::stop() {
  Impl& m = *impl_;
  if (m.source >= 0) RunLoop::main()->removeSource(m.source);
  m.source = -1;
  m.object.reset();
  m.bus.reset();
}

StatusFeed::StatusFeed(std::function<void(const std::string&)> log) : log_(std::move(log)) {}

StatusFeed::~StatusFeed() {
  stop();
}

void StatusFeed::onTrace(const std::string& text) {
  if (text.rfind(why::kPrefix, 0) != 0) return;
  model_.onTrace(text);
  if (std::optional<std::string> held = heldLine(text)) log_(*held);
  // A status answer comes while a refresh asks for it.
  if (text.find(" status ") == std::string::npos) changed();
}

void StatusFeed::onSetter(const ct::SetterCall& call) {
  model_.onSetter(call, wallSeconds());
  changed();
}

void StatusFeed::onModem(bool present, uint32_t allowed, const std::string& text) {
  model_.onModem(present, allowed, text);
  changed();
}

void StatusFeed::start() {
  std::string why;
  if (!service_.start(&why))
    log_("no status on the session bus (" + why + "); kelvane-settings cannot show it");
  CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this,
                                  settingsChanged, str(kelvane::kNotification).get(), nullptr,
                                  CFNotificationSuspensionBehaviorDeliverImmediately);
  log_(settingsLine(prefs::readDomain(kelvane::kDomain).get()));
  started_.store(true);
  refresh();
}

void StatusFeed::stop() {
  if (!started_.exchange(false)) return;
  CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDarwinNotifyCenter(), this);
  service_.stop();
}

void StatusFeed::settingsChanged(CFNotificationCenterRef, void* self, NSString*, const void*,
                                 NSDictionary*) {
  auto* feed = static_cast<StatusFeed*>(self);
  feed->log_(settingsLine(prefs::readDomain(kelvane::kDomain).get()));
  feed->changed();
}

// One refresh on the main run loop for any number of changes told before it runs.
void StatusFeed::changed() {
  if (!started_.load() || queued_.exchange(true)) return;
  RunLoop::main()->async([this] {
    queued_.store(false);
    if (started_.load()) refresh();
  });
}

void StatusFeed::refresh() {
  // What is owed: the library answers its status through the trace, before the send returns.
  if (id app = host::application()) {
    SEL ask = sel_registerName(why::kStatusSelector);
    if (objc::respondsTo(app, ask)) objc::send<void>(app, ask);
  }
  // The next planned switch: the schedule timer the library armed.
  const PendingItem* next = nullptr;
  const std::vector<PendingItem> pending = RunLoop::main()->pending();
  for (const PendingItem& p : pending) {
    if (p.selector == "changeWithInfo:" && (!next || p.due < next->due)) next = &p;
  }
  if (next) {
    auto* info = objc::as<NSDictionary>(next->userInfo.get());
    const bool off =
        info && stringValue(info->objectForKey("Value")) == std::string(kelvane::kOffTime);
    model_.onPlan(off ? "off" : "on", static_cast<int64_t>(next->due));
  } else {
    model_.onPlan("", 0);
  }
  service_.publish(model_.status());
}

}  // namespace kelvaned
