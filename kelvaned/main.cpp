// kelvaned: the hook library on a real Linux phone. It loads Kelvane.dylib through the same
// injector as the simulator into a SpringBoard whose device is the phone, reached over D-Bus,
// and runs it on the real clock until SIGTERM or SIGINT, when it gives back everything the
// saver owes before it exits.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <date/tz.h>

#include "host/deviceroot.h"
#include "host/injector.h"
#include "host/surface.h"
#include "kelvaned/dbusdevice.h"
#include "kelvaned/statefile.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"

namespace {

// The system version the host reports: the hook group of the current phones.
constexpr const char* kSystemVersion = "8.1";

constexpr const char* kUsage =
    "usage: kelvaned [--root DIR] [--stage DIR] [--dry-run] [--stop-timeout SECONDS] "
    "[--trace]\n"
    "Runs the Kelvane battery saver on this phone over ModemManager, NetworkManager, logind\n"
    "and UPower.\n"
    "  --root DIR              the device root holding the settings (default: the per-user one)\n"
    "  --stage DIR             install the saver's files from DIR (default: beside the program)\n"
    "  --dry-run               log every call that would change the phone, make none\n"
    "  --stop-timeout SECONDS  on stopping, how long the modes wait for a call to end "
    "(default 10)\n"
    "  --trace                 log the hook library's trace texts too\n";

struct Args {
  std::string root;
  std::string stage;
  bool dryRun = false;
  bool trace = false;
  double stopTimeout = 10;
};

std::mutex gLogMutex;

void logLine(const std::string& line) {
  std::lock_guard lock(gLogMutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// 0 to go on, else the exit status.
int parseArgs(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    const std::string s = argv[i];
    const bool hasValue = i + 1 < argc;
    if (s == "--dry-run") {
      a.dryRun = true;
    } else if (s == "--trace") {
      a.trace = true;
    } else if ((s == "--root" || s == "--stage") && hasValue) {
      (s == "--root" ? a.root : a.stage) = argv[++i];
    } else if (s == "--stop-timeout" && hasValue) {
      char* end = nullptr;
      const std::string v = argv[++i];
      a.stopTimeout = std::strtod(v.c_str(), &end);
      if (v.empty() || *end || !(a.stopTimeout >= 0 && a.stopTimeout <= 3600)) {
        std::fprintf(stderr, "kelvaned: --stop-timeout wants seconds from 0 to 3600, not %s\n",
                     v.c_str());
        return 2;
      }
    } else if (s == "--help" || s == "-h") {
      std::fputs(kUsage, stdout);
      return -1;
    } else {
      std::fprintf(
          stderr, "kelvaned: %s %s\n%s",
          s.size() > 1 && s[0] == '-' ? "unknown option or missing value:" : "unexpected argument",
          s.c_str(), kUsage);
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (int status = parseArgs(argc, argv, args)) return status < 0 ? 0 : status;

  // The stop signals are read from a descriptor on the main run loop; every thread started
  // from here on inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK);

  const std::string root = args.root.empty() ? host::defaultUserRoot() : args.root;
  sys::setDeviceRoot(root);
  std::string why;
  const std::string stage = args.stage.empty() ? host::defaultStage() : args.stage;
  if (!host::installStage(stage, root, &why)) {
    logLine("kelvaned: " + why + "; using what the device root has");
  }
  RunLoop::setMainThread();
  // The schedules follow the phone's own time zone.
  try {
    cal::setSystemTimeZone(date::current_zone()->name());
  } catch (const std::exception& e) {
    logLine(std::string("kelvaned: no local time zone (") + e.what() + "); schedules use UTC");
  }
  sys::setLogSink([](const std::string& line) { logLine(line); });
  if (args.trace) sys::setTraceSink([](const std::string& text) { logLine("trace: " + text); });

  kelvaned::DeviceOptions options;
  options.dryRun = args.dryRun;
  options.statePath = sys::devicePath(kelvaned::kStateFile);
  options.stopTimeout = args.stopTimeout;
  options.log = [](const std::string& line) { logLine("kelvaned: " + line); };
  kelvaned::DbusDevice device(options);
  host::setDevice(&device);
  ct::setObserver([&device](const ct::SetterCall& call) { device.onSetter(call); });
  if (args.dryRun) logLine("kelvaned: dry run: nothing on the phone is changed");
  device.start(5.0);

  host::registerClasses(kSystemVersion);
  host::InjectionReport report = host::injectIntoSpringBoard();
  for (const std::string& problem : report.problems) logLine("kelvaned: injection: " + problem);
  if (report.loaded.empty()) logLine("kelvaned: no tweak for SpringBoard under " + root);
  host::createApplication();

  std::atomic<bool> stop{false};
  RunLoop* loop = RunLoop::main();
  loop->addSource(signalFd, [signalFd, &stop] {
    signalfd_siginfo info;
    while (::read(signalFd, &info, sizeof info) == sizeof info) stop.store(true);
  });
  logLine("kelvaned: running on " + root);
  while (!stop.load()) loop->runFor(3600, [&stop] { return stop.load(); });

  logLine("kelvaned: stopping; giving back what the saver owes");
  if (id app = host::application()) {
    SEL giveBack = sel_registerName("kelvaneGiveBack");
    if (objc::respondsTo(app, giveBack)) objc::send<void>(app, giveBack);
  }
  RunLoop::waitForWorkers();
  device.stop();
  ct::setObserver({});
  host::setDevice(nullptr);
  logLine("kelvaned: stopped");
  return 0;
}
