// Planning over 10 to 100,000 schedule records, in process, on the virtual clock (a Monday
// noon in a zone with daylight-saving time).
//
// BM_Plan is the planner itself (klv::planNextEvent) over records read once beforehand: the
// figure the growth goal is about. BM_ReadAndPlan adds reading the stored programs array into
// the planner's table, and BM_SetChangeWithDict is the whole engine call a settings reload
// makes (drop the armed timer, read, plan, arm); both walk the stored dictionaries, whose
// scattered objects make them grow faster than the planner once they no longer fit the caches.
#include "bench/common.h"
#include "common/keys.h"
#include "hook/kelver.h"
#include "hook/planner.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"

namespace {

void setUpProcess() {
  static const bool done = [] {
    RunLoop::setMainThread();
    sys::setLogSink([](const std::string&) {});
    cal::setSystemTimeZone("Europe/Paris");
    clk::useVirtual(*cal::Calendar("Europe/Paris").dateFromLocal(2026, 1, 5, 12, 0, 0));
    return true;
  }();
  (void)done;
}

void finish(benchmark::State& state, size_t records) {
  state.SetComplexityN(static_cast<int64_t>(records));
  state.counters["records"] = static_cast<double>(records);
}

void BM_Plan(benchmark::State& state) {
  setUpProcess();
  const size_t records = static_cast<size_t>(state.range(0));
  const klv::ScheduleRecords table = klv::readScheduleRecords(kbench::programs(records).get());
  const cal::Calendar calendar = cal::Calendar::system();
  const double now = clk::now();
  std::optional<klv::PlannedEvent> event;
  for (auto _ : state) {
    event = klv::planNextEvent(table, now, calendar);
    benchmark::DoNotOptimize(event);
  }
  if (!event) {
    kbench::fail(state, "no event was planned");
    return;
  }
  finish(state, records);
}

void BM_ReadAndPlan(benchmark::State& state) {
  setUpProcess();
  const size_t records = static_cast<size_t>(state.range(0));
  Ref<NSArray> programs = kbench::programs(records);
  const cal::Calendar calendar = cal::Calendar::system();
  const double now = clk::now();
  std::optional<klv::PlannedEvent> event;
  for (auto _ : state) {
    event = klv::planNextEvent(klv::readScheduleRecords(programs.get()), now, calendar);
    benchmark::DoNotOptimize(event);
  }
  if (!event) {
    kbench::fail(state, "no event was planned");
    return;
  }
  finish(state, records);
}

void BM_SetChangeWithDict(benchmark::State& state) {
  setUpProcess();
  const size_t records = static_cast<size_t>(state.range(0));
  auto dict = NSMutableDictionary::make();
  dict->setObject(kbench::programs(records).get(), kelvane::kPrograms);
  dict->setObject(boolean(false).get(), kelvane::kOnlyData);
  klv::Kelver* kelver = klv::Kelver::sharedInstance();
  for (auto _ : state) {
    kelver->setChangeWithDict(dict.get());
  }
  if (!kelver->scheduleTimer() || !kelver->scheduleTimer()->isValid()) {
    kbench::fail(state, "no event was armed");
    return;
  }
  finish(state, records);
}

}  // namespace

BENCHMARK(BM_Plan)
    ->RangeMultiplier(10)
    ->Range(10, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadAndPlan)
    ->RangeMultiplier(10)
    ->Range(10, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SetChangeWithDict)
    ->RangeMultiplier(10)
    ->Range(10, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
