// gnome-settings-daemon's Rfkill on the session bus, where it runs: its airplane mode.
#pragma once

#include <mutex>

#include "kelvaned/service.h"

namespace kelvaned {

class AirplaneService final : public Service {
 public:
  explicit AirplaneService(Context& ctx);
  // From any thread; false while the service is away.
  bool airplane() const;

 protected:
  void read() override;
  void absent() override;

 private:
  mutable std::mutex mutex_;
  bool airplane_ = false;  // under mutex_
};

}  // namespace kelvaned
