// What the soak prints and writes for a violation: a scenario file a person runs with
// kelvane-sim to see it.
#pragma once

#include <string>

#include "tests/soak/check.h"
#include "tests/soak/scenario.h"

namespace soak {

// The scenario file of a violation: comments naming the seed and the invariant, the
// statements as run, and where the scenario language can say it, an expectation that fails
// at the violation.
std::string scenarioFile(const Scenario& scenario, const Report& report);

// "soak-SEED-KIND.scn"
std::string scenarioFileName(const Scenario& scenario, const Report& report);

}  // namespace soak
