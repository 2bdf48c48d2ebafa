#include "kelvaned/power.h"

#include "platform/foundation/system.h"

namespace kelvaned {

PowerService::PowerService(Context& ctx)
    : Service(ctx, {.name = "org.freedesktop.UPower",
                    .title = "UPower",
                    .inert = "external power is not followed",
                    .optional = false}) {}

bool PowerService::onAC() const {
  std::lock_guard lock(mutex_);
  return onAC_;
}

void PowerService::read() {
  const bool battery =
      value<bool>(getAll("/org/freedesktop/UPower", "org.freedesktop.UPower"), "OnBattery", true);
  tell(true);
  std::lock_guard lock(mutex_);
  if (onAC_ == battery)
    sys::trace(battery ? "kelvaned: on battery" : "kelvaned: on external power");
  onAC_ = !battery;
}

}  // namespace kelvaned
