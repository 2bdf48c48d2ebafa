// logind: the lock of the user's graphical session. A change of its LockedHint reaches the
// hook library as SpringBoard's lock or unlock, on the main run loop.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kelvaned/service.h"

namespace kelvaned {

class SessionService final : public Service {
 public:
  explicit SessionService(Context& ctx);

 protected:
  void read() override;
  void absent() override { session_.clear(); }
  // LockedHint as the session's own signal carries it: the lock reaches the library without
  // a read of the session first.
  bool take(const std::string& path, const std::string& iface, const Props& changed,
            const std::vector<std::string>& invalidated) override;

 private:
  // Tells the library of a lock or an unlock when `hint` differs from the last one.
  void follow(bool hint);
  // The user's graphical session: the one XDG_SESSION_ID names, else the user's active
  // session of type wayland or x11. Empty when there is none.
  std::string findSession();

  std::string session_;  // its object path, once found
  std::optional<bool> lastLocked_;
};

}  // namespace kelvaned
