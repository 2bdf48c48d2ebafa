// ModemManager: the modem's modes, its network and the calls under way. It reads the first
// modem the ObjectManager lists, learns the user's own modes of it (kept in the state file),
// sets the modes for a rate, watches that a lowered modem keeps a network (stepping up when
// it does not), and publishes the call state and the modes in force.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/device.h"
#include "kelvaned/mapping.h"
#include "kelvaned/registration.h"
#include "kelvaned/service.h"

namespace kelvaned {

class ModemService final : public Service {
 public:
  explicit ModemService(Context& ctx);

  // A modem is there to set the modes of.
  bool usable() const;
  // Sets the modes for `rate` (the user's own for 4G), from the supported pairs only, and on
  // an operator whose network lacks that rate the lowest that registered there. A refusal is
  // logged once until a change succeeds again, and the next change tries again; only a pair
  // the modem says it does not support is never asked for again.
  void setRate(ct::Rate rate);
  // The modem has a data connection, or is making or ending one (MMModemState).
  bool connected() const { return modem_ && modem_->state >= kStateDisconnecting; }
  // Whether the modes set for `rate` would be below those in force now.
  bool lowers(ct::Rate rate) const;
  // Ends a registration window that ran out (steps up); `deadline` is when the next one does.
  void tick(double now);
  std::optional<double> deadline() const { return window_.deadline(); }

  // From any thread.
  host::CallState call() const;
  ModemStatus status() const;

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
    Registration registration;
    int32_t state = 0;  // MMModemState
  };
  static constexpr int32_t kStateDisconnecting = 9;  // then connecting, connected
  Modem readModem(const std::string& path, const std::map<std::string, Props>& interfaces);
  void meet();
  void adoptOwnModes();
  void publishCalls(const std::vector<uint32_t>& states);
  // The supported pairs less those the modem refused as unsupported.
  std::vector<Modes> usablePairs() const;
  // Sets the modes of `target` for the saver's `asked`; `before` is the registration to judge
  // a lowering's window by.
  void apply(ct::Rate asked, ct::Rate target, const std::string& why, const Registration& before);
  void judge(RegistrationWindow::Verdict verdict);
  void publishStatus();

  std::optional<Modem> modem_;
  std::optional<Modes> own_;        // the user's own modes of that modem
  std::vector<Modes> unsupported_;  // pairs the modem refused as not supported
  bool refusalTold_ = false;        // a refusal was logged since the last change made
  std::optional<ct::Rate> asked_;   // what the library last asked for in this run
  std::optional<ct::Rate> shown_;   // the rate the library reads, as this thread last knew it
  std::optional<Modes> set_;        // what the saver set last, and why
  std::string why_;
  RegistrationWindow window_;

  mutable std::mutex mutex_;
  host::CallState call_ = host::CallState::None;  // under mutex_
  ModemStatus status_;                            // under mutex_
};

}  // namespace kelvaned
