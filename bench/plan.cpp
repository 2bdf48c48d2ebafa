// Planning: Kelver::setChangeWithDict over 10 to 100,000 schedule records, in process, on
// the virtual clock (a Monday noon in a zone with daylight-saving time). Each call drops the
// armed timer and arms the earliest next event, as a settings reload does.
#include "bench/common.h"
#include "common/keys.h"
#include "hook/kelver.h"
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

void BM_Plan(benchmark::State& state) {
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
  state.SetComplexityN(static_cast<int64_t>(records));
  state.counters["records"] = static_cast<double>(records);
}

}  // namespace

BENCHMARK(BM_Plan)
    ->RangeMultiplier(10)
    ->Range(10, 100000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);
