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
#include <optional>
#include <string>

#include <date/tz.h>

#include "host/deviceroot.h"
#include "host/injector.h"
#include "host/surface.h"
#include "kelvaned/dbusdevice.h"
#include "kelvaned/statefile.h"
#include "kelvaned/status_service.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "sim/tool/options.h"

namespace {

// The system version the host reports: the hook group of the current phones.
constexpr const char* kSystemVersion = "8.1";

struct Args {
  std::string root;
  std::string stage;
  bool dryRun = false;
  bool trace = false;
  double stopTimeout = 10;
  double registrationTimeout = 30;
};

std::mutex gLogMutex;

void logLine(const std::string& line) {
  std::lock_guard lock(gLogMutex);
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// The local time zone as every program here sees it: the zone TZ names when it is set (with
// or without the leading ':'), else the system's (/etc/localtime).
std::string localZoneName() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    const std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (cal::isKnownTimeZone(name)) return name;
    logLine(std::string("kelvaned: TZ=") + tz + " names no known time zone; using the system's");
  }
  return date::current_zone()->name();
}

// Seconds from `least` to `most`, in the words of the other errors.
CLI::Validator seconds(int least, int most) {
  return CLI::Validator(
      [least, most](std::string& text) -> std::string {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        if (!text.empty() && !*end && v >= least && v <= most) return {};
        return "wants seconds from " + std::to_string(least) + " to " + std::to_string(most) +
               ", not " + text;
      },
      "");
}

// Every option of kelvaned: one line each.
void defineOptions(CLI::App& app, Args& a) {
  app.add_option("--root", a.root,
                 "the device root holding the settings (default: $KELVANE_ROOT, else the "
                 "per-user one)")
      ->type_name("DIR");
  app.add_option("--stage", a.stage,
                 "install the saver's files from DIR (default: $KELVANE_STAGE, else beside the "
                 "program)")
      ->type_name("DIR");
  app.add_flag("--dry-run", a.dryRun, "log every call that would change the phone, make none");
  app.add_option("--stop-timeout", a.stopTimeout,
                 "on stopping, how long the modes wait for a call to end (0 to 3600, default 10)")
      ->type_name("SECONDS")
      ->check(seconds(0, 3600));
  app.add_option("--registration-timeout", a.registrationTimeout,
                 "how long a lowered modem has to find a network before the modes step up (1 to "
                 "3600, default 30)")
      ->type_name("SECONDS")
      ->check(seconds(1, 3600));
  app.add_flag("--trace", a.trace, "log the hook library's trace texts too");
}

std::optional<int> parseArgs(int argc, char** argv, Args& a) {
  const tool::Help help = {
      .name = "kelvaned",
      .usage =
          "usage: kelvaned [--root DIR] [--stage DIR] [--dry-run] [--stop-timeout SECONDS]\n"
          "                [--registration-timeout SECONDS] [--trace]",
      .about =
          "Runs the Kelvane battery saver on this phone over ModemManager, NetworkManager, "
          "logind\nand UPower, until SIGTERM or SIGINT.",
      .after =
          "Exit status:\n"
          "  0  stopped by SIGTERM or SIGINT, after giving back what the saver owes\n"
          "  2  an error in the arguments\n"
          "\n"
          "See kelvaned(1) for what it follows and changes, and the state file.\n",
  };
  CLI::App app;
  tool::describe(app, help);
  defineOptions(app, a);
  return tool::parse(app, argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (auto status = parseArgs(argc, argv, args)) return *status;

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
    cal::setSystemTimeZone(localZoneName());
  } catch (const std::exception& e) {
    logLine(std::string("kelvaned: no local time zone (") + e.what() + "); schedules use UTC");
  }
  logLine("kelvaned: schedules follow the time zone " + cal::systemTimeZone());
  sys::setLogSink([](const std::string& line) { logLine(line); });
  // The library's reason texts feed the status (and held decisions the log); the whole trace
  // is logged only with --trace.
  kelvaned::StatusFeed status([](const std::string& line) { logLine("kelvaned: " + line); });
  sys::setTraceSink([&status, trace = args.trace](const std::string& text) {
    status.onTrace(text);
    if (trace) logLine("trace: " + text);
  });

  kelvaned::DeviceOptions options;
  options.dryRun = args.dryRun;
  options.statePath = sys::devicePath(kelvaned::kStateFile);
  options.stopTimeout = args.stopTimeout;
  options.registrationTimeout = args.registrationTimeout;
  options.log = [](const std::string& line) { logLine("kelvaned: " + line); };
  options.modemStatusChanged = [&status](const kelvaned::ModemStatus& m) {
    status.onModem(m.modem, m.modes.allowed, m.text());
  };
  kelvaned::DbusDevice device(options);
  host::setDevice(&device);
  ct::setObserver([&device, &status](const ct::SetterCall& call) {
    device.onSetter(call);
    status.onSetter(call);
  });
  if (args.dryRun) logLine("kelvaned: dry run: nothing on the phone is changed");
  device.start(5.0);

  host::registerClasses(kSystemVersion);
  host::InjectionReport report = host::injectIntoSpringBoard();
  for (const std::string& problem : report.problems) logLine("kelvaned: injection: " + problem);
  if (report.loaded.empty()) logLine("kelvaned: no tweak for SpringBoard under " + root);
  host::createApplication();
  status.start();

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
  status.stop();
  device.stop();
  ct::setObserver({});
  host::setDevice(nullptr);
  logLine("kelvaned: stopped");
  return 0;
}
