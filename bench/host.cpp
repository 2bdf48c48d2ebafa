// The live SpringBoard host (real clock):
//   - idle cost: wake-ups of the main run loop with the schedules armed and nothing due,
//     over $KELVANE_BENCH_IDLE_SECONDS (default 10), and once per due item after that;
//   - footprint: resident memory of kelvane-sim --live after boot, with the hook library
//     staged and with it absent from the device root;
//   - start-up: the dlopen of Kelvane.dylib (its load-time initialiser included) in a host
//     prepared as the injector leaves it, with an empty domain and with 1,000 schedules.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/common.h"
#include "common/keys.h"
#include "host/deviceroot.h"
#include "host/injector.h"
#include "host/surface.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/network/reachability.h"
#include "sim/device/device.h"
#include "sim/springboard/simulator.h"
#include "tests/support/temp_dir.h"

namespace {

// ---- Idle cost ----

// Voluntary context switches of every thread of this process: each is one block-and-wake.
long voluntarySwitches() {
  long total = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return -1;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        total += std::strtol(line.c_str() + 24, nullptr, 10);
      }
    }
  }
  ::closedir(dir);
  return total;
}

// "HH:MM" in UTC (the live host's default zone) `ahead` seconds from now.
std::string utcTimeAhead(long ahead) {
  time_t t = ::time(nullptr) + ahead;
  tm parts{};
  ::gmtime_r(&t, &parts);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d:%02d", parts.tm_hour, parts.tm_min);
  return buf;
}

struct IdleResult {
  double window = 0;
  int64_t armed = 0;
  double armedIn = 0;  // seconds until the armed event
  int64_t idleWakeups = 0;
  int64_t idleSwitches = 0;
  int64_t dueItems = 0;
  int64_t dueWakeups = 0;
  int64_t dueSwitches = 0;
  int64_t fired = 0;
  int32_t ok = 0;
};

std::atomic<int> gFired{0};

constexpr int kDueItems = 5;
constexpr double kDueSpacing = 0.25;

void BM_IdleWakeups(benchmark::State& state) {
  const double window = kbench::envNumber("KELVANE_BENCH_IDLE_SECONDS", 10);
  support::TempDir root("kelvane-bench-idle");
  sys::setDeviceRoot(root.path());
  // Three schedules, every day, the earliest event three hours from now.
  std::vector<Ref<>> records;
  for (long h = 3; h <= 5; ++h) {
    std::vector<Ref<>> days;
    for (const char* d : kelvane::kDayTokens) days.emplace_back(str(d));
    records.emplace_back(
        NSDictionary::make({{kelvane::kOnTime, str(utcTimeAhead(h * 3600))},
                            {kelvane::kOffTime, str(utcTimeAhead(h * 3600 + 1800))},
                            {kelvane::kDays, NSArray::make(std::move(days))}}));
  }
  auto domain = NSMutableDictionary::make(kbench::realisticDomain()->entries());
  domain->setObject(NSArray::make(std::move(records)).get(), kelvane::kPrograms);
  if (!prefs::writeDomain(kelvane::kDomain, domain.get())) {
    kbench::fail(state, "cannot write the domain");
    return;
  }
  const std::string stage = kbench::stageDir();
  IdleResult r;
  for (auto _ : state) {
    kbench::Child child([&](int, int out) {
      IdleResult res;
      res.window = window;
      sim::Options o;
      o.out = nullptr;
      o.root = root.path();
      o.stage = stage;
      o.live = true;
      sim::Simulator s(o);
      if (!s.boot()) return 2;
      RunLoop* loop = RunLoop::main();
      loop->settle();  // also takes any wake-up already signalled
      auto armed = s.pending("changeWithInfo:");
      res.armed = static_cast<int64_t>(armed.size());
      res.armedIn = armed.empty() ? -1 : armed.front().due - clk::now();

      uint64_t w0 = loop->wakeups();
      long c0 = voluntarySwitches();
      loop->runFor(window);
      // The one wake that ends the window is the measurement's own, not the host's.
      res.idleWakeups = static_cast<int64_t>(loop->wakeups() - w0) - 1;
      res.idleSwitches = voluntarySwitches() - c0 - 1;

      Class cls = objc_defineClass("KelvaneBenchTick", NSObjectClass());
      objc::addMethod(
          cls, "tick:", +[](id, SEL, id) { gFired.fetch_add(1); });
      id target = class_createInstance(cls);
      const double start = clk::now();
      for (int i = 0; i < kDueItems; ++i) {
        Ref<NSTimer> t = NSTimer::make(start + kDueSpacing * (i + 1), target,
                                       sel_registerName("tick:"), nullptr);
        loop->addTimer(t.get());
      }
      loop->settle();  // takes the wake-ups that adding the timers signalled
      res.dueItems = kDueItems;
      w0 = loop->wakeups();
      c0 = voluntarySwitches();
      loop->runFor(start + kDueSpacing * (kDueItems + 1) - clk::now());
      res.dueWakeups = static_cast<int64_t>(loop->wakeups() - w0) - 1;
      res.dueSwitches = voluntarySwitches() - c0 - 1;
      res.fired = gFired.load();
      res.ok = 1;
      kbench::writeAll(out, &res, sizeof res);
      return 0;
    });
    if (!child.receive(&r, sizeof r, static_cast<int>((window + 60) * 1000)) || !r.ok) {
      kbench::fail(state, "the live host did not report");
      return;
    }
    state.SetIterationTime(window);
  }
  state.counters["window_s"] = r.window;
  state.counters["armed"] = static_cast<double>(r.armed);
  state.counters["armed_in_s"] = r.armedIn;
  state.counters["idle_wakeups"] = static_cast<double>(r.idleWakeups);
  state.counters["idle_switches"] = static_cast<double>(r.idleSwitches);
  state.counters["idle_wakeups_per_60s"] = static_cast<double>(r.idleWakeups) * 60.0 / r.window;
  state.counters["due_items"] = static_cast<double>(r.dueItems);
  state.counters["due_fired"] = static_cast<double>(r.fired);
  state.counters["due_wakeups"] = static_cast<double>(r.dueWakeups);
  state.counters["due_switches"] = static_cast<double>(r.dueSwitches);
}

// ---- Footprint ----

struct Memory {
  long rssKiB = -1;
  long hwmKiB = -1;
};

// Starts kelvane-sim --live on `root` with `stage`, boots it, reads its memory once it has
// settled, and ends it by closing its input.
Memory liveHostMemory(const std::string& stage, const std::string& root) {
  Memory m;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return m;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return m;
  }
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::execl(KELVANE_BENCH_SIM_EXE, "kelvane-sim", "--live", "--root", root.c_str(), "--stage",
            stage.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  if (pid > 0) {
    const char boot[] = "boot\n";
    kbench::writeAll(in[1], boot, sizeof boot - 1);
    std::string seen;
    char c;
    while (seen.find("event boot") == std::string::npos && kbench::readAll(out[0], &c, 1, 20000)) {
      seen += c;
    }
    if (seen.find("event boot") != std::string::npos) {
      ::usleep(200000);  // let anything the boot started come to rest
      m.rssKiB = kbench::procStatusKiB(pid, "VmRSS");
      m.hwmKiB = kbench::procStatusKiB(pid, "VmHWM");
    }
    ::close(in[1]);
    while (kbench::readAll(out[0], &c, 1, 10000)) {
    }
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  } else {
    ::close(in[1]);
  }
  ::close(out[0]);
  return m;
}

// range(0): 1 with the hook library staged, 0 with it absent.
void BM_HostFootprint(benchmark::State& state) {
  const bool withLibrary = state.range(0) != 0;
  namespace fs = std::filesystem;
  support::TempDir stageCopy("kelvane-bench-stage");
  std::string stage = kbench::stageDir();
  if (!withLibrary) {
    std::error_code ec;
    fs::copy(stage, stageCopy.path(), fs::copy_options::recursive, ec);
    const fs::path tweaks = fs::path(stageCopy.path()) / "Library/MobileSubstrate/DynamicLibraries";
    fs::remove(tweaks / "Kelvane.dylib", ec);
    fs::remove(tweaks / "Kelvane.plist", ec);
    stage = stageCopy.path();
  }
  kbench::Samples rss, hwm;
  for (auto _ : state) {
    support::TempDir root("kelvane-bench-footprint");
    sys::setDeviceRoot(root.path());
    prefs::writeDomain(kelvane::kDomain, kbench::realisticDomain().get());
    const uint64_t t0 = kbench::nowNs();
    Memory m = liveHostMemory(stage, root.path());
    state.SetIterationTime(static_cast<double>(kbench::nowNs() - t0) / 1e9);
    if (m.rssKiB < 0) {
      kbench::fail(state, "kelvane-sim --live did not boot");
      return;
    }
    rss.add(static_cast<double>(m.rssKiB));
    hwm.add(static_cast<double>(m.hwmKiB));
  }
  state.counters["rss_kib"] = rss.median();
  state.counters["hwm_kib"] = hwm.median();
}

// ---- Start-up ----

struct StartUp {
  uint64_t ns = 0;
  int32_t ok = 0;
};

// range(0): schedule records in the domain; 0 for no domain at all.
void BM_LibraryStartUp(benchmark::State& state) {
  const size_t records = static_cast<size_t>(state.range(0));
  support::TempDir root("kelvane-bench-startup");
  std::string why;
  if (!host::installStage(kbench::stageDir(), root.path(), &why)) {
    kbench::fail(state, "cannot install the stage: " + why);
    return;
  }
  sys::setDeviceRoot(root.path());
  if (records > 0 &&
      !prefs::writeDomain(
          kelvane::kDomain,
          NSDictionary::make({{kelvane::kPrograms, kbench::programs(records)}}).get())) {
    kbench::fail(state, "cannot write the domain");
    return;
  }
  kbench::Samples us;
  for (auto _ : state) {
    kbench::Child child([&](int, int out) {
      // The host as the injector finds it: device, clock, zone, reachability, host classes.
      sys::setDeviceRoot(root.path());
      sys::setLogSink([](const std::string&) {});
      RunLoop::setMainThread();
      clk::useReal();
      cal::setSystemTimeZone("UTC");
      reach::setAvailable(true);
      sim::Device::shared().publishReachability();
      host::registerClasses("8.1");
      const std::string path = sys::devicePath(std::string(host::kTweakFolder) + "/Kelvane.dylib");
      StartUp r;
      const uint64_t t0 = kbench::nowNs();
      void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
      r.ns = kbench::nowNs() - t0;
      r.ok = handle ? 1 : 0;
      if (!handle) std::fprintf(stderr, "dlopen: %s\n", ::dlerror());
      kbench::writeAll(out, &r, sizeof r);
      return 0;
    });
    StartUp r;
    if (!child.receive(&r, sizeof r, 30000) || !r.ok) {
      kbench::fail(state, "Kelvane.dylib did not load");
      return;
    }
    state.SetIterationTime(static_cast<double>(r.ns) / 1e9);
    us.add(static_cast<double>(r.ns) / 1e3);
  }
  kbench::reportLatency(state, us);
  state.counters["records"] = static_cast<double>(records);
}

}  // namespace

BENCHMARK(BM_IdleWakeups)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HostFootprint)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibraryStartUp)
    ->Arg(0)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(30)
    ->Unit(benchmark::kMicrosecond);
