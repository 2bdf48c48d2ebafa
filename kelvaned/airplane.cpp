#include "kelvaned/airplane.h"

namespace kelvaned {

AirplaneService::AirplaneService(Context& ctx)
    : Service(ctx, {.name = "org.gnome.SettingsDaemon.Rfkill",
                    .title = "gnome-settings-daemon's Rfkill",
                    .inert = "its airplane mode is not followed",
                    .optional = true}) {}

bool AirplaneService::airplane() const {
  std::lock_guard lock(mutex_);
  return airplane_;
}

void AirplaneService::read() {
  const bool on =
      value<bool>(getAll("/org/gnome/SettingsDaemon/Rfkill", "org.gnome.SettingsDaemon.Rfkill"),
                  "AirplaneMode", false);
  tell(true);
  std::lock_guard lock(mutex_);
  airplane_ = on;
}

void AirplaneService::absent() {
  std::lock_guard lock(mutex_);
  airplane_ = false;
}

}  // namespace kelvaned
