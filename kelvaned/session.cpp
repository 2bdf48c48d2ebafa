#include "kelvaned/session.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "host/surface.h"
#include "platform/foundation/runloop.h"

namespace kelvaned {
namespace {

constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginManager = "org.freedesktop.login1.Manager";
constexpr const char* kLoginSession = "org.freedesktop.login1.Session";
constexpr const char* kLoginUser = "org.freedesktop.login1.User";

}  // namespace

SessionService::SessionService(Context& ctx)
    : Service(ctx, {.name = "org.freedesktop.login1",
                    .title = "logind",
                    .inert = "the screen lock is not followed",
                    .optional = false}) {}

std::string SessionService::findSession() {
  auto manager = proxy(kLoginPath);
  sdbus::ObjectPath found("/");
  if (const char* id = std::getenv("XDG_SESSION_ID"); id && *id) {
    manager->callMethod("GetSession")
        .onInterface(kLoginManager)
        .withArguments(std::string(id))
        .withTimeout(ctx_.timeoutUs())
        .storeResultsTo(found);
    return found;
  }
  sdbus::ObjectPath user;
  manager->callMethod("GetUser")
      .onInterface(kLoginManager)
      .withArguments(static_cast<uint32_t>(::getuid()))
      .withTimeout(ctx_.timeoutUs())
      .storeResultsTo(user);
  using Sessions = std::vector<sdbus::Struct<std::string, sdbus::ObjectPath>>;
  for (const auto& s : value<Sessions>(getAll(user, kLoginUser), "Sessions", {})) {
    Props props = getAll(s.get<1>(), kLoginSession);
    const std::string type = value<std::string>(props, "Type", "");
    if ((type == "wayland" || type == "x11") && value<bool>(props, "Active", false)) {
      return s.get<1>();
    }
  }
  return {};
}

void SessionService::read() {
  if (session_.empty()) {
    try {
      session_ = findSession();
    } catch (const sdbus::Error& e) {
      tell(false, "no graphical session: " + e.getMessage());
      return;
    }
    if (session_.empty()) {
      tell(false, "no graphical session");
      return;
    }
  }
  bool hint;
  try {
    hint = value<bool>(getAll(session_, kLoginSession), "LockedHint", false);
  } catch (const sdbus::Error&) {
    session_.clear();  // the session ended: look again next time
    throw;
  }
  tell(true, "session " + session_);
  follow(hint);
}

bool SessionService::take(const std::string& path, const std::string& iface, const Props& changed,
                          const std::vector<std::string>& invalidated) {
  // Only the session already read, and only a value the signal carries.
  if (session_.empty() || path != session_ || iface != kLoginSession) return false;
  if (std::find(invalidated.begin(), invalidated.end(), "LockedHint") != invalidated.end()) {
    return false;
  }
  auto it = changed.find("LockedHint");
  if (it == changed.end()) return true;  // nothing of the lock changed
  if (!it->second.containsValueOfType<bool>()) return false;
  follow(it->second.get<bool>());
  return true;
}

void SessionService::follow(bool hint) {
  if (lastLocked_ != hint && (lastLocked_ || hint)) {
    dispatchMainAsync([hint] { hint ? host::sendLock() : host::sendUnlock(); });
  }
  lastLocked_ = hint;
}

}  // namespace kelvaned
