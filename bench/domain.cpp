// Where a settings change spends its time before the notification: the domain write (merge,
// binary encode, file flush and atomic replace) and the read a reload does (whole file,
// decode), in process, for the realistic domain and for `programs` of 10 to 10,000 records;
// and whether a domain of 100,000 records written through the same path reads back.
#include "bench/common.h"
#include "common/keys.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"
#include "tests/support/temp_dir.h"

namespace {

Ref<NSDictionary> domainOf(size_t records) {
  if (records == 0) return kbench::realisticDomain();
  return NSDictionary::make({{kelvane::kPrograms, kbench::programs(records)}});
}

size_t recordsIn(const NSDictionary* d) {
  auto* list = d ? objc::as<NSArray>(d->objectForKey(kelvane::kPrograms)) : nullptr;
  return list ? list->count() : 0;
}

// range(0): records; 0 for the realistic domain.
void BM_DomainEncode(benchmark::State& state) {
  Ref<NSDictionary> d = domainOf(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::vector<uint8_t> out = plistcodec::encodeBinary(d.get());
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["file_bytes"] = static_cast<double>(bytes);
}

void BM_DomainDecode(benchmark::State& state) {
  Ref<NSDictionary> d = domainOf(static_cast<size_t>(state.range(0)));
  const std::vector<uint8_t> bytes = plistcodec::encodeBinary(d.get());
  for (auto _ : state) {
    Ref<> value = plistcodec::decode(bytes);
    benchmark::DoNotOptimize(value.get());
  }
}

void BM_DomainWrite(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  support::TempDir root("kelvane-bench-domain");
  sys::setDeviceRoot(root.path());
  Ref<NSDictionary> d = domainOf(records);
  prefs::writeDomain(kelvane::kDomain, d.get());
  Ref<NSDictionary> change =
      NSDictionary::make({{kelvane::kPrograms, kbench::programs(records == 0 ? 5 : records)}});
  for (auto _ : state) {
    if (!prefs::writeDomain(kelvane::kDomain, change.get())) {
      kbench::fail(state, "the write failed");
      return;
    }
  }
}

void BM_DomainRead(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  support::TempDir root("kelvane-bench-domain");
  sys::setDeviceRoot(root.path());
  prefs::writeDomain(kelvane::kDomain, domainOf(records).get());
  size_t got = 0;
  for (auto _ : state) {
    Ref<NSDictionary> d = prefs::readDomain(kelvane::kDomain);
    got = recordsIn(d.get());
  }
  if (got != (records == 0 ? 5 : records)) kbench::fail(state, "the domain did not read back");
}

// A domain the writer accepts must read back. range(0): records.
void BM_DomainRoundTrip(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  support::TempDir root("kelvane-bench-roundtrip");
  sys::setDeviceRoot(root.path());
  sys::setLogSink([](const std::string&) {});
  Ref<NSDictionary> d = domainOf(records);
  bool written = false;
  size_t got = 0;
  for (auto _ : state) {
    written = prefs::writeDomain(kelvane::kDomain, d.get());
    got = recordsIn(prefs::readDomain(kelvane::kDomain).get());
  }
  sys::setLogSink(nullptr);
  state.counters["records"] = static_cast<double>(records);
  state.counters["written"] = written ? 1 : 0;
  state.counters["records_read"] = static_cast<double>(got);
}

}  // namespace

BENCHMARK(BM_DomainEncode)->Arg(0)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DomainDecode)->Arg(0)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DomainWrite)->Arg(0)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DomainRead)->Arg(0)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DomainRoundTrip)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond);
