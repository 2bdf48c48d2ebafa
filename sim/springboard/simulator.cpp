#include "sim/springboard/simulator.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

#include "common/keys.h"
#include "host/deviceroot.h"
#include "host/injector.h"
#include "host/surface.h"
#include "platform/corefoundation/notify.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"
#include "sim/springboard/device_statements.h"
#include "sim/springboard/timeline.h"

namespace sim {
namespace {

// boot() removes this file when the setup has no tethering bundle.
constexpr const char* kTetheringBundle =
    "/System/Library/PreferenceBundles/WirelessModemSettings.bundle/WirelessModemSettings";

// The runtime's classes and the injected library cannot be unloaded: one boot per process.
std::atomic<bool> gProcessBooted{false};

std::string rateList(const ct::RadioState& r) {
  return std::string("max=") + ct::rateName(r.maxRate) + " data=" + (r.dataEnabled ? "on" : "off");
}

void postSettingsChange() {
  CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterGetDarwinNotifyCenter(),
                                                  str(kelvane::kNotification).get(), nullptr,
                                                  nullptr, kCFNotificationDeliverImmediately);
}

// The text of an expectation after its "expect" word.
std::string expectationText(const std::string& text) {
  // "expect  radio max=3G" gives "radio max=3G". A text without a blank comes back whole, and one
  // with only blanks after its first word gives an empty string.
  size_t i = text.find_first_of(" \t");
  if (i == std::string::npos) return text;
  i = text.find_first_not_of(" \t", i);
  return i == std::string::npos ? std::string() : text.substr(i);
}

}  // namespace

struct Simulator::Impl final : RunContext {
  explicit Impl(Options o)
      : opt(std::move(o)),
        checker(opt.live),
        timeline(opt.out, opt.live),
        report(Report::make(opt.report, opt.name, timeline)) {
    timeline.setColour(opt.colour);
    checker.overrideSystem(opt.system);
  }

  Options opt;
  scn::Checker checker;
  Timeline timeline;
  std::unique_ptr<Report> report;
  scn::Setup setup;  // the setup as far as checked: final for what runs before boot
  std::string root;
  bool temporaryRoot = false;
  bool prepared = false;
  bool booted = false;
  bool halted = false;  // the device cannot go on (its tweak did not load)
  int passed = 0;
  int failed = 0;
  bool hadError = false;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;
  std::vector<std::string> failures;  // FILE:LINE: expect FAILED ...
  DeviceStatements statements{*this};
  // Without the live clock: the main loop settled and nothing has touched the device since
  // (the statements of one text follow each other with only the simulator's reading between).
  bool settled = false;
  // Live: the settings last seen and the plan last told.
  Ref<NSDictionary> knownSettings;
  bool planTold = false;
  const void* toldPlan = nullptr;  // the user information of the timer told
  double toldPlanDue = 0;

  // ---- Reporting ----
  void error(int line, const std::string& text) {
    std::string message = opt.name + ":" + std::to_string(line) + ": error: " + text;
    if (opt.err) {
      // The timeline is flushed first, so that the message appears after the lines that led up to
      // it when both streams go to the same place.
      timeline.flush();
      std::fprintf(opt.err, "%s\n", message.c_str());
      std::fflush(opt.err);
    }
    errors.push_back(std::move(message));
    hadError = true;
  }

  void lineWarning(int line, const std::string& text) {
    std::string message = opt.name + ":" + std::to_string(line) + ": warning: " + text;
    if (opt.err && opt.warnings) {
      timeline.flush();
      std::fprintf(opt.err, "%s\n", message.c_str());
      std::fflush(opt.err);
    }
    warnings.push_back(std::move(message));
  }

  void warn(const std::string& text) override {
    if (opt.err) std::fprintf(opt.err, "kelvane-sim: warning: %s\n", text.c_str());
  }

  // ---- The device root and the process services ----
  bool prepare() {
    if (prepared) return true;
    prepared = true;
    root = opt.root;
    if (root.empty()) {
      root = host::makeTemporaryRoot();
      temporaryRoot = true;
      if (root.empty()) {
        error(0, "cannot create a temporary device root");
        return false;
      }
    }
    sys::setDeviceRoot(root);
    std::string why;
    const std::string stage = opt.stage.empty() ? host::defaultStage() : opt.stage;
    if (!host::installStage(stage, root, &why)) warn(why + "; the device has nothing installed");
    RunLoop::setMainThread();
    if (!opt.live) clk::useVirtual(checker.startTime());
    sys::setLogSink([this](const std::string& line) { timeline.log(line); });
    if (opt.trace || report) {
      sys::setTraceSink([this](const std::string& text) {
        if (report) report->trace(text);
        if (opt.trace) timeline.trace(text);
      });
    }
    Device::shared().watchRadio([this](const ct::SetterCall& call) { timeline.radio(call); });
    if (opt.live) {
      // Observed before the hook library is injected, so that a change is told before what the
      // library makes of it.
      knownSettings = prefs::readDomain(kelvane::kDomain);
      CFNotificationCenterAddObserver(CFNotificationCenterGetDarwinNotifyCenter(), this,
                                      &Impl::onSettingsNotification,
                                      str(kelvane::kNotification).get(), nullptr,
                                      CFNotificationSuspensionBehaviorDeliverImmediately);
    }
    return true;
  }

  bool boot(int line) {
    if (booted) return true;
    if (gProcessBooted.exchange(true)) {
      error(line, "a device boots once per process");
      return false;
    }
    if (!prepare()) return false;
    booted = true;
    const scn::Setup& s = checker.setup();
    if (!s.tetheringBundle) Device::removeFile(kTetheringBundle);
    if (!opt.live) clk::useVirtual(checker.startTime());
    cal::setSystemTimeZone(s.zone);
    timeline.setZone(s.zone);
    reach::setAvailable(s.monitor);
    Device::shared().publishReachability();
    if (report) report->boot();
    host::registerClasses(s.system);
    if (Device::shared().myWiInstalled()) host::registerMyWiSettings();
    if (opt.report.saver) {
      host::InjectionReport injected = host::injectIntoSpringBoard();
      for (const std::string& problem : injected.problems) {
        if (std::find(injected.failed.begin(), injected.failed.end(), problem) ==
            injected.failed.end())
          warn("injection: " + problem);
      }
      for (const std::string& library : injected.loaded) sys::trace("injected " + library);
      if (!injected.failed.empty()) {
        // A SpringBoard without its tweak would run the scenario and pass nothing on to it.
        halted = true;
        for (const std::string& failure : injected.failed) {
          error(line, "cannot load " + failure + "; not running without it");
        }
        return false;
      }
    }
    host::createApplication();
    settle();
    if (std::string why = notify::observeProblem(); !why.empty()) {
      warn("this SpringBoard does not hear settings changes: " + why);
    }
    // A live reader learns that SpringBoard runs and observes notifications from now on.
    if (opt.live) timeline.add("event", "boot");
    tellPlan();
    return true;
  }

  // ---- What a live run tells by itself ----
  static void onSettingsNotification(CFNotificationCenterRef, void* observer, NSString*,
                                     const void*, NSDictionary*) {
    // The notification centre takes a plain function, so the object travels as the observer
    // pointer given at registration.
    static_cast<Impl*>(observer)->tellSettingsChange();
  }

  // A change of the settings made by another process: "settings KEY OLD -> NEW, ...". The
  // simulator's own writes were taken into `knownSettings` when made, so they tell nothing.
  void tellSettingsChange() {
    Ref<NSDictionary> now = prefs::readDomain(kelvane::kDomain);
    std::string text = settingsDifference(knownSettings.get(), now.get());
    knownSettings = now;
    if (!text.empty()) timeline.add("settings", text);
  }

  static std::string shown(id value) {
    if (!value) return "(absent)";
    // Keeps one long value, such as a list of schedules, from filling the line.
    constexpr size_t kLongest = 200;
    std::string text = describe(value);
    return text.size() <= kLongest ? text : text.substr(0, kLongest) + "...";
  }

  // Joins both dictionaries by key and lists only what differs. With a and b before, and a changed
  // b and c after, the text shows a becoming absent, the two values of b, and c coming from
  // absent. A null dictionary counts as empty. The map sorts the keys, so the order of the text is
  // stable.
  static std::string settingsDifference(const NSDictionary* before, const NSDictionary* after) {
    // First is the value before and second the value after, null where the key is missing. The
    // pointers are borrowed from the two dictionaries, which must stay alive while the map is
    // used.
    std::map<std::string, std::pair<id, id>> keys;
    if (before) {
      for (const auto& [k, v] : before->entries()) keys[k].first = v.get();
    }
    if (after) {
      for (const auto& [k, v] : after->entries()) keys[k].second = v.get();
    }
    std::string text;
    for (const auto& [key, values] : keys) {
      if (values.first && values.second && isEqual(values.first, values.second)) continue;
      text += (text.empty() ? "" : ", ") + key + " " + shown(values.first) + " -> " +
              shown(values.second);
    }
    return text;
  }

  // The schedule timer the hook library armed last: "plan next switch on at ISO" after each
  // plan that differs from the one told before (a re-plan arms a new timer with new user
  // information), "plan no switch planned" when a plan went away.
  void tellPlan() {
    if (!opt.live || !booted) return;
    std::vector<PendingItem> items = pendingOf("changeWithInfo:");
    const PendingItem* next = nullptr;
    // Several timers may wait under this selector; the earliest is the next switch.
    for (const PendingItem& p : items) {
      if (!next || p.due < next->due) next = &p;
    }
    const void* identity = next ? static_cast<const void*>(next->userInfo.get()) : nullptr;
    const double due = next ? next->due : 0;
    // A new user information object counts as a new plan even when the time is the same, and so
    // does a new time with the same object.
    if (planTold == (next != nullptr) && identity == toldPlan && due == toldPlanDue) return;
    const bool hadPlan = planTold;
    planTold = next != nullptr;
    toldPlan = identity;
    toldPlanDue = due;
    if (!next) {
      if (hadPlan) timeline.add("plan", "no switch planned");
      return;
    }
    auto* info = objc::as<NSDictionary>(next->userInfo.get());
    // Anything but the off value counts as on, including a timer without user information.
    const bool off =
        info && stringValue(info->objectForKey("Value")) == std::string(kelvane::kOffTime);
    const bool onlyData = info && boolValue(info->objectForKey(kelvane::kOnlyData));
    timeline.add("plan", std::string("next switch ") + (off ? "off" : "on") +
                             (onlyData ? " (data only)" : "") + " at " +
                             scn::isoOf(checker.calendar(), next->due));
  }

  // ---- Time ----
  void settle() {
    // A settle cut short by its limit leaves work behind; live, other processes and the real
    // clock go on meanwhile.
    settled = RunLoop::main()->settle() < RunLoop::kSettleLimit && !opt.live;
  }

  // Everything due up to `t` runs; each change of the zone's offset on the way gets its line
  // at its moment, after what was due before it and before what is due at it.
  void advanceTo(double t) {
    if (!opt.live) {
      // With a change at 1000 and `t` at 1500, the loop runs up to the last double below 1000, the
      // clock is set to 1000 without running anything, and the offset line is written. Items due
      // at exactly 1000 run after that, on the way to 1500.
      while (auto change = timeline.nextOffsetChange(clk::now(), t)) {
        runTo(std::nextafter(*change, 0.0));
        clk::setVirtual(*change);
        timeline.showOffset();
      }
      runTo(t);
      return;
    }
    RunLoop* loop = RunLoop::main();
    // The flag is optional. It is read both between waits and inside them, so that an interrupt
    // ends a long wait early.
    const std::atomic<bool>* stop = opt.interrupted;
    while (clk::now() < t && !(stop && stop->load())) {
      // Each wait ends at the next change of the offset, if there is one before `t`, so that its
      // line is written close to its moment.
      const double until = timeline.nextOffsetChange(clk::now(), t).value_or(t);
      // Besides asking whether to stop, this callback tells plans that were armed during the wait.
      loop->runFor(until - clk::now(), [this, stop] {
        tellPlan();
        return stop && stop->load();
      });
      timeline.showOffset();
    }
    // Also done after an interrupt, so that work already due and the latest plan are not left out.
    loop->settle();
    tellPlan();
  }

  // Virtual clock: runs everything due up to `t` and moves the clock there.
  void runTo(double t) {
    RunLoop* loop = RunLoop::main();
    // A settled loop with nothing due up to `t` has nothing to run on the way there.
    if (settled && loop->nextDue() > t && RunLoop::runningWorkers() == 0) {
      clk::setVirtual(t);
      return;
    }
    loop->advanceTo(t);
    settled = false;  // it ran items, and may have stopped at the settle limit
  }

  // ---- What the device statements need ----
  bool isBooted() const override { return booted; }
  const std::string& system() const override { return setup.system; }

  void writePrefs(const NSDictionary* values) override {
    if (!prefs::writeDomain(kelvane::kDomain, values)) {
      throw RunError{"cannot write the preferences domain " + std::string(kelvane::kDomain)};
    }
    if (opt.live) knownSettings = prefs::readDomain(kelvane::kDomain);
    if (booted) postChange();
  }

  // The settings pages' own transaction on `programs`, so that other processes adding or
  // deleting schedules meanwhile lose nothing.
  kelvane::store::Stored storePrograms(const std::string& what,
                                       const kelvane::store::ProgramsChange& change,
                                       Ref<NSMutableArray>* after) override {
    const kelvane::store::Stored done = kelvane::store::storePrograms(change, after);
    if (done == kelvane::store::Stored::Failed) {
      throw RunError{what + ": cannot write the preferences domain " +
                     std::string(kelvane::kDomain)};
    }
    if (done != kelvane::store::Stored::Yes) return done;
    if (opt.live) knownSettings = prefs::readDomain(kelvane::kDomain);
    if (booted) postChange();
    return done;
  }

  void postChange() override { postSettingsChange(); }

  std::string describePending(const PendingItem& p) const {
    std::string s = p.selector + " at " + scn::isoOf(checker.calendar(), p.due);
    if (auto* info = objc::as<NSDictionary>(p.userInfo.get())) {
      // A value that has no string form is shown by its description, the same rule evaluate() uses
      // when it compares values.
      if (id v = info->objectForKey("Value")) s += " value=" + stringValue(v).value_or(describe(v));
    }
    return s;
  }

  // The selector must match exactly, including its colons.
  std::vector<PendingItem> pendingOf(const std::string& selector) const {
    std::vector<PendingItem> out;
    for (PendingItem& p : RunLoop::main()->pending()) {
      if (p.selector == selector) out.push_back(std::move(p));
    }
    return out;
  }

  // Answers what was found when the expectation does not hold.
  std::optional<std::string> evaluate(const scn::Action& a) {
    if (auto* r = std::get_if<scn::ExpectRadio>(&a)) {
      ct::RadioState now = ct::radio();
      // A part that the expectation leaves out matches anything, so one that names only the
      // maximum rate passes with data on or off.
      bool ok = (!r->max || now.maxRate == *r->max) && (!r->data || now.dataEnabled == *r->data);
      if (ok) return std::nullopt;
      return rateList(now);
    }
    if (auto* p = std::get_if<scn::ExpectPending>(&a)) {
      std::vector<PendingItem> items = pendingOf(p->selector);
      // One item has to meet both the time and the value; two items that meet one each do not
      // count. Times are compared by whole second: an item due at 100.4 matches 100. The small
      // addition lets 99.9999999, a rounding error away from 100, count as second 100.
      for (const PendingItem& item : items) {
        // Due within the second given.
        bool timeOk = p->when == scn::ExpectPending::Any ||
                      std::floor(item.due + 1e-6) == std::floor(p->due + 1e-6);
        bool valueOk = true;
        if (p->value) {
          auto* info = objc::as<NSDictionary>(item.userInfo.get());
          id v = info ? info->objectForKey("Value") : nullptr;
          valueOk = v && stringValue(v).value_or(describe(v)) == *p->value;
        }
        if (timeOk && valueOk) return std::nullopt;
      }
      // Tells an empty queue apart from items that are pending with another time or value, which
      // are listed below.
      if (items.empty()) return "nothing pending with " + p->selector;
      std::string found;
      for (const PendingItem& item : items) {
        found += (found.empty() ? "" : ", ") + describePending(item);
      }
      return found;
    }
    if (auto* n = std::get_if<scn::ExpectNoPending>(&a)) {
      std::vector<PendingItem> items = pendingOf(n->selector);
      if (items.empty()) return std::nullopt;
      std::string found = "pending: ";
      for (size_t i = 0; i < items.size(); ++i) {
        found += (i ? ", " : "") + describePending(items[i]);
      }
      return found;
    }
    if (auto* l = std::get_if<scn::ExpectLog>(&a)) {
      int n = timeline.logCount(l->text);
      // A given count must match exactly, so 0 can demand that no line matches. Without a count,
      // one or more lines are enough.
      bool ok = l->count ? n == *l->count : n >= 1;
      if (ok) return std::nullopt;
      return std::to_string(n) + " matching line" + (n == 1 ? "" : "s");
    }
    if (auto* s = std::get_if<scn::ExpectSets>(&a)) {
      int max = timeline.maxSets(), data = timeline.dataSets();
      bool ok = (!s->max || max == *s->max) && (!s->data || data == *s->data);
      if (ok) return std::nullopt;
      return "max=" + std::to_string(max) + " data=" + std::to_string(data);
    }
    return std::nullopt;
  }

  // Runs one checked statement. False after a run-time error.
  bool execute(const scn::Statement& st) {
    if (!prepare() || halted) return false;
    try {
      if (st.bootBefore && !boot(st.line)) return false;
      if (st.preBoot) {
        settled = false;
        if (scn::kindOf(st.action) == scn::Kind::Device) {
          statements.check(st.action);
          statements.apply(st.action);
        }
        if (std::holds_alternative<scn::MarkWindow>(st.action)) timeline.mark();
        return true;
      }
      if (std::holds_alternative<scn::Boot>(st.action)) return boot(st.line);
      switch (scn::kindOf(st.action)) {
        case scn::Kind::Setup:
          return true;  // taken by the checker before boot
        case scn::Kind::TimeOnly:
          advanceTo(st.time);
          return true;
        case scn::Kind::Device:
          advanceTo(st.time);
          statements.check(st.action);
          timeline.add("event", st.text);
          settled = false;
          statements.apply(st.action);
          settle();
          return true;
        case scn::Kind::Expectation:
          advanceTo(st.time);
          if (!settled) settle();
          if (std::holds_alternative<scn::MarkWindow>(st.action)) {
            timeline.mark();
            return true;
          }
          if (std::holds_alternative<scn::Status>(st.action)) {
            for (const std::string& line : report ? report->status() : std::vector<std::string>{}) {
              timeline.add("status", line);
            }
            if (opt.live) timeline.flush();
            return true;
          }
          if (!opt.report.saver) return true;  // the run to compare with checks nothing
          if (auto found = evaluate(st.action)) {
            ++failed;
            const std::string where = opt.name + ":" + std::to_string(st.line);
            const std::string text = "FAILED " + expectationText(st.text) + ": " + *found;
            timeline.add("expect", text + " (" + where + ")");
            failures.push_back(where + ": expect " + text);
          } else {
            ++passed;
            timeline.add("expect", "ok " + expectationText(st.text));
          }
          if (opt.live) timeline.flush();
          return true;
      }
    } catch (const RunError& e) {
      settled = false;
      error(st.line, e.text);
      return false;
    }
    return true;
  }

  // Reports the problems in line order; answers whether one is an error.
  bool reportAll(std::vector<scn::Error>& errs) {
    // Warnings are shown but do not stop anything, since the answer depends on errors alone.
    scn::sortByLine(errs);
    for (const scn::Error& e : errs) {
      if (!e.warning) {
        error(e.line, e.text);
      } else {
        lineWarning(e.line, e.text);
      }
    }
    return scn::anyError(errs);
  }
};

Simulator::Simulator(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

Simulator::~Simulator() {
  if (impl_->opt.live && impl_->prepared) {
    CFNotificationCenterRemoveEveryObserver(CFNotificationCenterGetDarwinNotifyCenter(),
                                            impl_.get());
  }
  if (impl_->booted) impl_->settle();
  RunLoop::waitForWorkers();
  impl_->timeline.flush();
  if (impl_->prepared) {
    sys::setLogSink({});
    sys::setTraceSink({});
    ct::setObserver({});
  }
  if (impl_->temporaryRoot) host::removeTree(impl_->root);
}

bool Simulator::run(std::string_view text, int firstLine) {
  Impl& m = *impl_;
  m.settled = false;  // the caller may have changed the device since
  // Parse and check everything first: nothing runs when the text has an error.
  std::vector<scn::Error> errs;
  std::vector<scn::Statement> statements = scn::parseLines(text, firstLine, errs);
  scn::checkAll(m.checker, statements, errs, clk::now());
  if (m.reportAll(errs)) return false;
  m.setup = m.checker.setup();
  for (const scn::Statement& st : statements) {
    if (!m.execute(st)) return false;
  }
  return true;
}

bool Simulator::runLine(std::string_view line, int lineNo) {
  Impl& m = *impl_;
  m.settled = false;
  std::vector<scn::Error> errs;
  auto st = scn::parseLine(lineNo == 1 ? scn::withoutByteOrderMark(line) : line, lineNo, errs);
  if (st) m.checker.check(*st, errs, clk::now());
  if (m.reportAll(errs)) return false;
  // A line that holds no statement and raised no error counts as success.
  if (!st) return true;
  m.setup = m.checker.setup();
  return m.execute(*st);
}

bool Simulator::boot() {
  Impl& m = *impl_;
  std::vector<scn::Error> errs;
  m.checker.bootNow(clk::now(), errs);
  if (m.reportAll(errs)) return false;
  m.setup = m.checker.setup();
  return m.prepare() && m.boot(0);
}

// Tells any new offset or plan, then answers how many seconds remain until the next offset change.
// A change an hour away gives 3600; when none comes within 366 days the answer is that span,
// 31622400.
double Simulator::look() {
  Impl& m = *impl_;
  m.timeline.showOffset();
  m.tellPlan();
  return m.timeline.nextOffsetChange(clk::now(), clk::now() + 86400 * 366)
             .value_or(clk::now() + 86400 * 366) -
         clk::now();
}

bool Simulator::booted() const {
  return impl_->booted;
}
bool Simulator::halted() const {
  return impl_->halted;
}
// The time the checker has reached, not a reading of the clock.
double Simulator::now() const {
  return impl_->checker.now();
}
const scn::Setup& Simulator::setup() const {
  return impl_->setup;
}

std::vector<PendingItem> Simulator::pending(const std::string& selector) const {
  return impl_->pendingOf(selector);
}

std::vector<std::string> Simulator::timeline() const {
  return impl_->timeline.lines();
}
std::vector<std::string> Simulator::log() const {
  return impl_->timeline.logLines();
}
int Simulator::passed() const {
  return impl_->passed;
}
int Simulator::failed() const {
  return impl_->failed;
}
const std::vector<std::string>& Simulator::errors() const {
  return impl_->errors;
}
const std::vector<std::string>& Simulator::warnings() const {
  return impl_->warnings;
}
const std::vector<std::string>& Simulator::failures() const {
  return impl_->failures;
}

// An error outweighs failed expectations, so 2 is given even when some failed as well.
int Simulator::exitStatus() const {
  if (impl_->hadError) return 2;
  return impl_->failed > 0 ? 1 : 0;
}

std::string Simulator::summary() const {
  return "expectations: " + std::to_string(impl_->passed) + " passed, " +
         std::to_string(impl_->failed) + " failed";
}

// Remaining work and workers end first, so that what they log is part of the report. The report's
// own problems become errors here, which can still raise the exit status to 2. Without a report
// there are no lines to give.
std::vector<std::string> Simulator::finish() {
  Impl& m = *impl_;
  if (m.booted) m.settle();
  RunLoop::waitForWorkers();
  if (!m.report) return {};
  std::vector<std::string> lines = m.report->finish(clk::now(), m.passed, m.failed, m.failures);
  for (const std::string& problem : m.report->problems()) m.error(0, problem);
  return lines;
}

// Null when the options led to no report. The Simulator keeps ownership.
const Report* Simulator::report() const {
  return impl_->report.get();
}

const std::string& Simulator::root() const {
  return impl_->root;
}

// Gives the exit status of `body`, of which the system passes on only the low 8 bits. A child
// ended by a signal gives 128 plus its number, so signal 9 gives 137, and a failed fork gives 127.
int runInChild(const std::function<int()>& body) {
  // Output still buffered would be copied into the child and written twice.
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    int status = body();
    // _exit() runs no exit handlers and flushes no streams, so the child's output has to be
    // written out here.
    std::fflush(nullptr);
    ::_exit(status);
  }
  int status = 0;
  // A signal can interrupt the wait, and `status` holds a result only once the call succeeds.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace sim
