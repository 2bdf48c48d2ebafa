// Cross-process latency, one way: from the moment one process starts to post until the
// handler in the other process runs, each measured with the machine's monotonic clock (the
// handler's time comes back over a pipe). Side by side:
//   - a pipe written by one process and read by the other blocked in poll (the floor);
//   - the same pipe as a source of the other's main run loop;
//   - the notify center: post, until the observer's callback runs on the main run loop;
//   - a D-Bus signal through a private dbus-daemon, the observer polling its connection;
//   - a settings change end to end: the domain write of `programs` plus the post, until the
//     hook library in a live simulated SpringBoard has reloaded and re-planned; also while
//     other processes flood the notify center with posts.
// Between deliveries the poster pauses briefly, so each delivery wakes a sleeping receiver.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/common.h"
#include "common/keys.h"
#include "platform/corefoundation/notify.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "sim/springboard/simulator.h"
#include "tests/support/temp_dir.h"

#if KELVANE_BENCH_DBUS
#include <dbus/dbus.h>
#endif

namespace {

using kbench::Child;
using kbench::nowNs;

constexpr int kTimeoutMs = 20000;
constexpr int kWarmup = 20;
constexpr useconds_t kGapUs = 500;

// What a receiver sends back per delivery: when its handler ran, and one check value.
struct Ack {
  uint64_t ns = 0;
  uint64_t check = 0;
};

// The receiver's pipe back to the benchmark (one receiver per child process).
int gAckFd = -1;

void ack(uint64_t check = 0) {
  Ack a{nowNs(), check};
  kbench::writeAll(gAckFd, &a, sizeof a);
}

void ready(int out) {
  Ack a;
  kbench::writeAll(out, &a, sizeof a);
}

// The child's main run loop until the benchmark closes the pipe to it.
void runMainLoopUntilClosed(int in) {
  RunLoop* loop = RunLoop::main();
  loop->addSource(in, [in, loop] {
    char buf[64];
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) loop->requestStop();
  });
  loop->runFor(1e8);
}

struct Options {
  int warmup = kWarmup;
  int timeoutMs = kTimeoutMs;
  // A part of the post, in ns, reported separately as write_* (optional).
  std::function<uint64_t()> split;
  // Whether the child's check value is the one this delivery must produce (optional).
  std::function<bool(uint64_t)> accept;
};

// The benchmark loop shared by every latency: `post` starts one delivery, the child's Ack
// says when its handler ran. Reports the one-way times (manual time) and their quantiles,
// and those of the time `post` took to return in the poster.
void measure(benchmark::State& state, Child& child, const std::function<void()>& post,
             const Options& opt = {}) {
  Ack a;
  if (!child.started() || !child.receive(&a, sizeof a, opt.timeoutMs)) {
    kbench::fail(state, "the receiver did not start");
    return;
  }
  for (int i = 0; i < opt.warmup; ++i) {
    post();
    if (!child.receive(&a, sizeof a, opt.timeoutMs)) {
      kbench::fail(state, "no delivery during warm-up");
      return;
    }
    ::usleep(kGapUs);
  }
  kbench::Samples us, postUs, partUs;
  bool accepted = true;
  for (auto _ : state) {
    const uint64_t t0 = nowNs();
    post();
    postUs.add(static_cast<double>(nowNs() - t0) / 1e3);
    if (!child.receive(&a, sizeof a, opt.timeoutMs)) {
      kbench::fail(state, "a delivery did not arrive within the time-out");
      return;
    }
    const double s = a.ns > t0 ? static_cast<double>(a.ns - t0) / 1e9 : 0.0;
    state.SetIterationTime(s);
    us.add(s * 1e6);
    if (opt.split) partUs.add(static_cast<double>(opt.split()) / 1e3);
    if (opt.accept && !opt.accept(a.check)) accepted = false;
    ::usleep(kGapUs);
  }
  kbench::reportLatency(state, us);
  kbench::reportLatency(state, postUs, "post_");
  if (opt.split) kbench::reportLatency(state, partUs, "write_");
  if (!accepted) kbench::fail(state, "the receiver did not see the change it was sent");
}

// ---- The pipe: the floor ----

void BM_PipeWakeup(benchmark::State& state) {
  // The child blocks in read() on its pipe from the benchmark; each byte wakes it.
  Child child([](int in, int out) {
    gAckFd = out;
    ready(out);
    for (;;) {
      char c;
      ssize_t n = ::read(in, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      ack();
    }
  });
  const char byte = 1;
  measure(state, child, [&] { child.send(&byte, 1); });
}

void BM_PipeViaRunLoop(benchmark::State& state) {
  // The same pipe as a source of the child's main run loop.
  Child child([](int in, int out) {
    gAckFd = out;
    RunLoop::setMainThread();
    clk::useReal();
    RunLoop* loop = RunLoop::main();
    loop->addSource(in, [in, loop] {
      char c;
      ssize_t n = ::read(in, &c, 1);
      if (n > 0) {
        ack();
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        loop->requestStop();
      }
    });
    ready(out);
    loop->runFor(1e8);
    return 0;
  });
  const char byte = 1;
  measure(state, child, [&] { child.send(&byte, 1); });
}

// ---- The notify center ----

void onNotified(CFNotificationCenterRef, void*, NSString*, const void*, NSDictionary*) {
  ack();
}

void post() {
  CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                  str(kelvane::kNotification).get(), nullptr,
                                                  nullptr, kCFNotificationDeliverImmediately);
}

void BM_NotifyCenter(benchmark::State& state) {
  support::TempDir root("kelvane-bench-notify");
  sys::setDeviceRoot(root.path());
  Child child([&](int in, int out) {
    gAckFd = out;
    sys::setDeviceRoot(root.path());
    RunLoop::setMainThread();
    clk::useReal();
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), nullptr,
                                    onNotified, str(kelvane::kNotification).get(), nullptr,
                                    CFNotificationSuspensionBehaviorCoalesce);
    ready(out);
    runMainLoopUntilClosed(in);
    return 0;
  });
  measure(state, child, post);
}

// ---- D-Bus through a private daemon ----

#if KELVANE_BENCH_DBUS

constexpr const char* kDBusInterface = "com.zorvix.kelvane";
constexpr const char* kDBusMember = "Updated";
constexpr const char* kDBusPath = "/com/zorvix/kelvane";

// A private session bus on a socket in a temporary folder, stopped when this ends.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& folder) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    const std::string listen = "--address=unix:path=" + folder + "/bus";
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
      ::execlp("dbus-daemon", "dbus-daemon", "--session", listen.c_str(), "--print-address",
               "--nofork", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    if (pid_ < 0) {
      ::close(fds[0]);
      return;
    }
    // The daemon prints its address once it listens.
    char c;
    while (kbench::readAll(fds[0], &c, 1, 10000) && c != '\n') address_ += c;
    ::close(fds[0]);
  }
  ~PrivateBus() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

DBusConnection* connectBus(const std::string& address) {
  DBusError err;
  dbus_error_init(&err);
  DBusConnection* c = dbus_connection_open_private(address.c_str(), &err);
  if (c && !dbus_bus_register(c, &err)) {
    dbus_connection_close(c);
    dbus_connection_unref(c);
    c = nullptr;
  }
  dbus_error_free(&err);
  return c;
}

DBusHandlerResult onSignal(DBusConnection*, DBusMessage* m, void*) {
  if (!dbus_message_is_signal(m, kDBusInterface, kDBusMember)) {
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
  }
  ack();
  return DBUS_HANDLER_RESULT_HANDLED;
}

// The observer: its connection's descriptor and the pipe from the benchmark in one poll, as
// a main loop integrating D-Bus would.
int dbusObserver(const std::string& address, int in, int out) {
  gAckFd = out;
  DBusConnection* c = connectBus(address);
  if (!c) return 2;
  DBusError err;
  dbus_error_init(&err);
  const std::string rule =
      std::string("type='signal',interface='") + kDBusInterface + "',member='" + kDBusMember + "'";
  dbus_bus_add_match(c, rule.c_str(), &err);  // waits for the daemon's reply
  if (dbus_error_is_set(&err)) return 3;
  dbus_connection_add_filter(c, onSignal, nullptr, nullptr);
  int fd = -1;
  if (!dbus_connection_get_unix_fd(c, &fd)) return 4;
  ready(out);
  for (;;) {
    while (dbus_connection_dispatch(c) == DBUS_DISPATCH_DATA_REMAINS) {
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {in, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (fds[1].revents) break;  // the benchmark closed its end
    if (fds[0].revents & (POLLHUP | POLLERR)) break;
    if (fds[0].revents & POLLIN) dbus_connection_read_write(c, 0);
  }
  dbus_connection_close(c);
  dbus_connection_unref(c);
  return 0;
}

void BM_DBusSignal(benchmark::State& state) {
  support::TempDir folder("kelvane-bench-dbus");
  PrivateBus bus(folder.path());
  if (bus.address().empty()) {
    kbench::fail(state, "dbus-daemon did not start");
    return;
  }
  const std::string address = bus.address();
  Child child([&](int in, int out) { return dbusObserver(address, in, out); });
  DBusConnection* c = connectBus(address);
  if (!c) {
    kbench::fail(state, "cannot connect to the private bus");
    return;
  }
  measure(state, child, [c] {
    DBusMessage* m = dbus_message_new_signal(kDBusPath, kDBusInterface, kDBusMember);
    dbus_connection_send(c, m, nullptr);
    dbus_connection_flush(c);
    dbus_message_unref(m);
  });
  child.finish();
  dbus_connection_close(c);
  dbus_connection_unref(c);
}

#endif  // KELVANE_BENCH_DBUS

// ---- Settings change end to end ----

// Registered after the hook library's own observer of the same name, so the notify center
// calls it right after the library's loader has returned, re-plan included. Its check value
// tells what the re-plan armed: 0 nothing, else 1 + the onlyData flag the plan copied from
// the domain into the armed timer's user information.
void onReplanned(CFNotificationCenterRef, void*, NSString*, const void*, NSDictionary*) {
  const uint64_t t = nowNs();
  uint64_t check = 0;
  for (const PendingItem& p : RunLoop::main()->pending()) {
    auto* info = objc::as<NSDictionary>(p.userInfo.get());
    if (p.selector == "changeWithInfo:" && info) {
      check = 1 + (boolValue(info->objectForKey(kelvane::kOnlyData)) ? 1 : 0);
    }
  }
  Ack a{t, check};
  kbench::writeAll(gAckFd, &a, sizeof a);
}

// range(0): records in `programs` (two days each); 0 for the realistic domain (ten keys,
// five records). Each change writes `programs` and flips `onlyData`, so the child can tell
// that the plan it finds is the one made from this change.
void settingsChange(benchmark::State& state, const char* base) {
  const size_t records = static_cast<size_t>(state.range(0));
  support::TempDir root("kelvane-bench-settings", base);
  sys::setDeviceRoot(root.path());
  Ref<NSArray> list = records == 0 ? kbench::programs(5) : kbench::programs(records, true);
  Ref<NSDictionary> initial =
      records == 0 ? kbench::realisticDomain() : NSDictionary::make({{kelvane::kPrograms, list}});
  if (!prefs::writeDomain(kelvane::kDomain, initial.get())) {
    kbench::fail(state, "cannot write the domain");
    return;
  }
  // What the settings pane writes on a change: the whole `programs` list, and a switch.
  Ref<NSDictionary> change[2] = {
      NSDictionary::make({{kelvane::kPrograms, list}, {kelvane::kOnlyData, boolean(false)}}),
      NSDictionary::make({{kelvane::kPrograms, list}, {kelvane::kOnlyData, boolean(true)}})};
  const std::string stage = kbench::stageDir();
  Child child([&](int in, int out) {
    gAckFd = out;
    sim::Options o;
    o.out = nullptr;
    o.root = root.path();
    o.stage = stage;
    o.live = true;
    sim::Simulator s(o);
    if (!s.boot()) return 2;
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), &gAckFd,
                                    onReplanned, str(kelvane::kNotification).get(), nullptr,
                                    CFNotificationSuspensionBehaviorCoalesce);
    ready(out);
    runMainLoopUntilClosed(in);
    return 0;
  });
  uint64_t writeNs = 0;
  int flag = 0;
  Options opt;
  opt.warmup = records >= 100000 ? 0 : records >= 10000 ? 1 : kWarmup;
  opt.timeoutMs = records >= 10000 ? 1800 * 1000 : kTimeoutMs;
  opt.split = [&] { return writeNs; };
  opt.accept = [&](uint64_t check) { return check == static_cast<uint64_t>(1 + flag); };
  measure(
      state, child,
      [&] {
        flag ^= 1;
        const uint64_t t0 = nowNs();
        prefs::writeDomain(kelvane::kDomain, change[flag].get());
        writeNs = nowNs() - t0;
        post();
      },
      opt);
  state.counters["records"] = static_cast<double>(records == 0 ? 5 : records);
}

void BM_SettingsChange(benchmark::State& state) {
  settingsChange(state, nullptr);
}

// The same with the device root in memory (tmpfs): what is left without the disk's flushes.
void BM_SettingsChangeInMemory(benchmark::State& state) {
  struct stat st;
  if (::stat("/dev/shm", &st) != 0 || !S_ISDIR(st.st_mode)) {
    kbench::fail(state, "no /dev/shm");
    return;
  }
  settingsChange(state, "/dev/shm");
}

// ---- A settings change under a flood of posts ----

// The check value of the last plan acknowledged: under a flood the loader runs in every turn
// (a full queue calls every observer), and only a plan made from a new change is a delivery.
uint64_t gLastPlan = 0;

uint64_t armedPlan() {
  for (const PendingItem& p : RunLoop::main()->pending()) {
    auto* info = objc::as<NSDictionary>(p.userInfo.get());
    if (p.selector == "changeWithInfo:" && info) {
      return 1 + (boolValue(info->objectForKey(kelvane::kOnlyData)) ? 1 : 0);
    }
  }
  return 0;
}

void onReplannedAnew(CFNotificationCenterRef, void*, NSString*, const void*, NSDictionary*) {
  const uint64_t t = nowNs();
  const uint64_t check = armedPlan();
  if (check == gLastPlan) return;
  gLastPlan = check;
  Ack a{t, check};
  kbench::writeAll(gAckFd, &a, sizeof a);
}

// range(0) processes post another name without pause while the realistic domain's settings
// change: from the write until the live SpringBoard has reloaded and re-planned with it. The
// device root is in memory where it can be, so that the figure is the flood's, not the disk's
// (compare with BM_SettingsChangeInMemory).
void BM_SettingsChangeUnderFlood(benchmark::State& state) {
  const int flooders = static_cast<int>(state.range(0));
  struct stat shm;
  const bool inMemory = ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode);
  support::TempDir root("kelvane-bench-flood", inMemory ? "/dev/shm" : nullptr);
  sys::setDeviceRoot(root.path());
  if (!prefs::writeDomain(kelvane::kDomain, kbench::realisticDomain().get())) {
    kbench::fail(state, "cannot write the domain");
    return;
  }
  Ref<NSArray> list = kbench::programs(5);
  Ref<NSDictionary> change[2] = {
      NSDictionary::make({{kelvane::kPrograms, list}, {kelvane::kOnlyData, boolean(false)}}),
      NSDictionary::make({{kelvane::kPrograms, list}, {kelvane::kOnlyData, boolean(true)}})};
  const std::string stage = kbench::stageDir();
  Child host([&](int in, int out) {
    gAckFd = out;
    sim::Options o;
    o.out = nullptr;
    o.root = root.path();
    o.stage = stage;
    o.live = true;
    sim::Simulator s(o);
    if (!s.boot()) return 2;
    gLastPlan = armedPlan();
    CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), &gAckFd,
                                    onReplannedAnew, str(kelvane::kNotification).get(), nullptr,
                                    CFNotificationSuspensionBehaviorCoalesce);
    ready(out);
    runMainLoopUntilClosed(in);
    return 0;
  });
  Ack a;
  if (!host.started() || !host.receive(&a, sizeof a, kTimeoutMs)) {
    kbench::fail(state, "the live host did not start");
    return;
  }
  std::vector<std::unique_ptr<Child>> flood;
  for (int i = 0; i < flooders; ++i) {
    flood.push_back(std::make_unique<Child>([&](int in, int) {
      Ref<NSString> name = str("com.example.flood");
      for (;;) {
        for (int j = 0; j < 64; ++j) {
          CFNotificationCenterPostNotificationWithOptions(
              CFNotificationCenterGetDarwinNotifyCenter(), name.get(), nullptr, nullptr,
              kCFNotificationDeliverImmediately);
        }
        pollfd p{in, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) return 0;  // the benchmark closed its end
      }
    }));
  }
  // The host's first answer is in; measure() waits for one more, so it gets one.
  int flag = 0;
  auto post = [&] {
    flag ^= 1;
    prefs::writeDomain(kelvane::kDomain, change[flag].get());
    CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                    str(kelvane::kNotification).get(), nullptr,
                                                    nullptr, kCFNotificationDeliverImmediately);
  };
  post();
  Options opt;
  opt.accept = [&](uint64_t check) { return check == static_cast<uint64_t>(1 + flag); };
  measure(state, host, post, opt);
  for (auto& f : flood) f->finish();
  state.counters["flooders"] = flooders;
  state.counters["in_memory"] = inMemory ? 1 : 0;
}

}  // namespace

BENCHMARK(BM_PipeWakeup)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PipeViaRunLoop)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NotifyCenter)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
#if KELVANE_BENCH_DBUS
BENCHMARK(BM_DBusSignal)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
#endif
BENCHMARK(BM_SettingsChange)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsChangeUnderFlood)
    ->Arg(4)
    ->UseManualTime()
    ->Iterations(300)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsChangeInMemory)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsChange)
    ->Arg(10)
    ->UseManualTime()
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsChange)
    ->Arg(1000)
    ->UseManualTime()
    ->Iterations(100)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SettingsChange)
    ->Arg(10000)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SettingsChange)
    ->Arg(100000)
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond);
