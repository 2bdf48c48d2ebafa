// Shrinking a failing scenario to the shortest one that still shows the same violation:
// delta debugging over the statements, then over the setup, then shorter time marks.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "tests/soak/check.h"
#include "tests/soak/runner.h"
#include "tests/soak/scenario.h"

namespace soak {

// Answers, for each candidate (a list of item positions), whether it still fails.
using BatchTest = std::function<std::vector<bool>(const std::vector<std::vector<size_t>>&)>;

// Delta debugging (ddmin): a sublist of `items`, in their order, that fails and from which
// removing any one item makes it pass. The candidates of each round are tested together,
// so that `test` may run them in parallel; the first failing one in order is taken.
std::vector<size_t> ddmin(std::vector<size_t> items, const BatchTest& test);

struct Shrunk {
  Scenario scenario;
  Report report;  // of the shrunk scenario
  int runs = 0;   // candidate scenarios run
};

// Shrinks `failing`, whose run gave `report`: a candidate counts when it shows a violation of
// the same kind.
Shrunk shrink(const Scenario& failing, const Report& report, const RunOptions& options, int jobs);

}  // namespace soak
