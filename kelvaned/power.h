// UPower: whether the phone is on external power, for the settings' charging exemption.
#pragma once

#include <mutex>

#include "kelvaned/service.h"

namespace kelvaned {

class PowerService final : public Service {
 public:
  explicit PowerService(Context& ctx);
  // From any thread.
  bool onAC() const;

 protected:
  void read() override;

 private:
  mutable std::mutex mutex_;
  bool onAC_ = false;  // under mutex_
};

}  // namespace kelvaned
