#include "tests/soak/output.h"

namespace soak {

std::string scenarioFileName(const Scenario& scenario, const Report& report) {
  return "soak-" + std::to_string(scenario.seed) + "-" + kindName(report.kind) + ".scn";
}

std::string scenarioFile(const Scenario& scenario, const Report& report) {
  std::string out = "# kelvane-soak, seed " + std::to_string(scenario.seed) + " (system " +
                    rangeName(scenario.range) + "): the " + kindName(report.kind) +
                    " invariant is violated";
  if (!report.time.empty()) out += " at " + report.time;
  out += ".\n# " + report.message + "\n";
  switch (report.kind) {
    case Kind::LockRestore:
    case Kind::UserUndone:
      out += "# The expectation at the end fails where it shows: kelvane-sim FILE\n";
      break;
    case Kind::Timers:
      out +=
          "# The expectation at the end fails, listing the armed schedule timers (at most one"
          "\n# may be armed): kelvane-sim FILE\n";
      break;
    case Kind::Settle:
      out += "# The last statement does not settle: kelvane-sim does not finish this file.\n";
      break;
    case Kind::Sanitizer:
    case Kind::Crash:
      out += "# Run it with the sanitizer builds' kelvane-sim (build-asan/bin, build-tsan/bin).\n";
      break;
    default:
      break;
  }
  for (const std::string& line : report.executed) out += line + "\n";
  if (!report.expectation.empty()) out += report.expectation + "\n";
  return out;
}

}  // namespace soak
