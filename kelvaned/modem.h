// ModemManager: the modem's modes and the calls under way. It reads the first modem the
// ObjectManager lists, learns the user's own modes of it (kept in the state file), sets the
// modes for a rate and publishes the call state for the host surface.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/device.h"
#include "kelvaned/mapping.h"
#include "kelvaned/service.h"

namespace kelvaned {

class ModemService final : public Service {
 public:
  explicit ModemService(Context& ctx);

  // A modem is there to set the modes of.
  bool usable() const;
  // Sets the modes for `rate` (the user's own for 4G), from the supported pairs only. A
  // refusal is logged once until a change succeeds again, and the next change tries again;
  // only a pair the modem says it does not support is never asked for again.
  void setRate(ct::Rate rate);
  // The call state, from any thread.
  host::CallState call() const;

 protected:
  void read() override;
  void absent() override;
  std::vector<std::string> moreSignals() const override;

 private:
  struct Modem {
    std::string path;
    std::string id;  // DeviceIdentifier, else EquipmentIdentifier, else kUnidentified
    Modes current;
    std::vector<Modes> supported;
    std::vector<std::string> calls;
  };
  void meet();
  void adoptOwnModes();
  void publishCalls(const std::vector<uint32_t>& states);

  std::optional<Modem> modem_;
  std::optional<Modes> own_;        // the user's own modes of that modem
  std::vector<Modes> unsupported_;  // pairs the modem refused as not supported
  bool refusalTold_ = false;        // a refusal was logged since the last change made

  mutable std::mutex mutex_;
  host::CallState call_ = host::CallState::None;  // under mutex_
};

}  // namespace kelvaned
