// The device statements of a scenario applied to the simulated phone: the device model takes
// each change as a phone makes it, and a booted SpringBoard sends what SpringBoard sends on
// it; the settings statements store into the domain as the settings pages do.
#pragma once

#include <map>
#include <string>

#include "common/schedules.h"
#include "platform/foundation/values.h"
#include "sim/springboard/scenario.h"

namespace sim {

// A problem that stops the statement at hand (the device cannot do it).
struct RunError {
  std::string text;
};

// What applying a statement needs of the running simulator besides the device.
class RunContext {
 public:
  virtual bool isBooted() const = 0;
  virtual const std::string& system() const = 0;  // the device's version text
  // Stores `values` into the domain, merged with what it holds, and tells SpringBoard.
  // Throws RunError when nothing could be written.
  virtual void writePrefs(const NSDictionary* values) = 0;
  // Runs the schedule transaction `change` (`what` names the statement) and tells SpringBoard
  // when it wrote. Throws RunError when the domain could not be written.
  virtual kelvane::store::Stored storePrograms(const std::string& what,
                                               const kelvane::store::ProgramsChange& change,
                                               Ref<NSMutableArray>* after) = 0;
  // Posts the settings change notification.
  virtual void postChange() = 0;
  // A problem that does not stop the run, reported as "kelvane-sim: warning: TEXT".
  virtual void warn(const std::string& text) = 0;

 protected:
  ~RunContext() = default;
};

class DeviceStatements {
 public:
  explicit DeviceStatements(RunContext& context) : context_(context) {}

  // Throws RunError when the device cannot do `action`, before anything of it happens.
  void check(const scn::Action& action) const;
  // Applies a device statement; statements of the other kinds change nothing here.
  void apply(const scn::Action& action);

 private:
  void installApp(const scn::App& app);

  RunContext& context_;
  std::map<std::string, std::string> installedApps_;  // bundle identifier -> name
};

}  // namespace sim
