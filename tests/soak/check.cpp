#include "tests/soak/check.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/values.h"
#include "sim/springboard/scenario.h"
#include "sim/springboard/simulator.h"
#include "tests/soak/oracles.h"

namespace {

std::atomic<int> gSanitizerReports{0};
std::atomic<bool> gSummaryTaken{false};
char gSummary[512];

}  // namespace

// The sanitizers call this for every report they print (its weak default does nothing), so
// a report is seen at the statement that caused it even when the run goes on after it.
extern "C" __attribute__((visibility("default"))) void __sanitizer_report_error_summary(
    const char* summary) {
  if (!gSummaryTaken.exchange(true)) std::strncpy(gSummary, summary, sizeof gSummary - 1);
  gSanitizerReports.fetch_add(1);
}

namespace soak {

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Ok:
      return "ok";
    case Kind::Timers:
      return "timers";
    case Kind::Settle:
      return "settle";
    case Kind::Sanitizer:
      return "sanitizer";
    case Kind::Crash:
      return "crash";
    case Kind::LockRestore:
      return "lock-restore";
    case Kind::UserUndone:
      return "user-undone";
    case Kind::ScenarioError:
      return "scenario-error";
  }
  return "?";
}

Kind kindFromName(const std::string& name) {
  for (Kind k : {Kind::Ok, Kind::Timers, Kind::Settle, Kind::Sanitizer, Kind::Crash,
                 Kind::LockRestore, Kind::UserUndone, Kind::ScenarioError}) {
    if (name == kindName(k)) return k;
  }
  return Kind::Crash;
}

int sanitizerReports() {
  return gSanitizerReports.load();
}

namespace {

constexpr double kRestoreWindow = 301;  // the longest retry (300 s) and one second more
constexpr size_t kRecentLines = 16;

// What the hook library did, as far as the lock-restore invariant needs it: its numbered
// moments of re-evaluation, and how many forced raises ran.
struct HookActs {
  uint64_t last = 0;     // sequence number of the latest line below
  uint64_t lastAct = 0;  // a SpringBoard-level evaluation or a Wi-Fi power change
  uint64_t forcedRaises = 0;
};

// The timeline as it is written: lines arrive from any thread, under the timeline's lock.
class Tap {
 public:
  Tap() {
    cookie_io_functions_t io{};
    io.write = [](void* cookie, const char* buf, size_t n) -> ssize_t {
      static_cast<Tap*>(cookie)->take(buf, n);
      return static_cast<ssize_t>(n);
    };
    file_ = fopencookie(this, "w", io);
    if (file_) std::setvbuf(file_, nullptr, _IONBF, 0);
  }
  ~Tap() {
    if (file_) std::fclose(file_);
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  std::FILE* file() const { return file_; }
  std::vector<std::string> recent() const {
    std::lock_guard lock(mutex_);
    return {recent_.begin(), recent_.end()};
  }
  bool injected() const {
    std::lock_guard lock(mutex_);
    return injected_;
  }
  // A numbered moment between two timeline lines.
  uint64_t mark() {
    std::lock_guard lock(mutex_);
    return ++acts_.last;
  }
  HookActs acts() {
    std::lock_guard lock(mutex_);
    return acts_;
  }
  // The radio, log and trace lines since the last call, each with the thread that wrote it.
  std::vector<TimelineLine> takeLines() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  void take(const char* buf, size_t n) {
    std::lock_guard lock(mutex_);
    partial_.append(buf, n);
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      line(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }

  // "YYYY-MM-DD HH:MM:SS KIND TEXT"; a trace text may run over several lines.
  void line(std::string l) {
    std::string_view rest = std::string_view(l).substr(std::min<size_t>(20, l.size()));
    if (l.size() > 20 && l[4] == '-' && l[10] == ' ' && l[19] == ' ') {
      const size_t space = rest.find(' ');
      std::string_view kind = rest.substr(0, space);
      if (space != rest.npos && (kind == "radio" || kind == "log" || kind == "trace")) {
        lines_.push_back(
            {std::this_thread::get_id(), std::string(kind), std::string(rest.substr(space + 1))});
      }
    }
    if (rest == "trace Kelvane: SpringBoard KelvIt" ||
        rest == "trace Kelvane: Power State Changed") {
      acts_.lastAct = ++acts_.last;
    } else if (rest == "trace Kelvane: turnOnLate") {
      ++acts_.forcedRaises;
    } else if (rest.rfind("trace injected ", 0) == 0 && rest.find("/Kelvane.dylib") != rest.npos) {
      injected_ = true;
    }
    recent_.push_back(std::move(l));
    if (recent_.size() > kRecentLines) recent_.pop_front();
  }
  std::FILE* file_ = nullptr;
  mutable std::mutex mutex_;
  std::string partial_;
  std::deque<std::string> recent_;
  std::vector<TimelineLine> lines_;
  HookActs acts_;
  bool injected_ = false;
};

bool prefBool(const scn::PrefValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* n = std::get_if<long long>(&v)) return *n != 0;
  return boolValue(str(std::get<std::string>(v)));
}

std::optional<long long> prefInt(const scn::PrefValue& v) {
  if (auto* n = std::get_if<long long>(&v)) return *n;
  if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return std::nullopt;
}

std::string radioText(const ct::RadioState& r) {
  return std::string("max=") + ct::rateName(r.maxRate) + " data=" + (r.dataEnabled ? "on" : "off");
}

// The lock-restore invariant: what it needs of the scenario so far, and the stretch of time
// in which the phone has been unlocked, off Wi-Fi and free of guard reasons.
class LockRestore {
 public:
  LockRestore(Range range, const CheckOptions& o) : range_(range), options_(o) {}

  // Before boot and after, every statement passes here once it has run.
  void observe(const scn::Action& a, bool booted) {
    if (auto* p = std::get_if<scn::Prefs>(&a)) {
      for (const auto& [key, value] : p->values) {
        if (key == "lockEnabled") {
          if (!prefBool(value)) lockHandling_ = false;
          lockEnabledSet_ = prefBool(value);
        } else if (key == "Enabled") {
          if (!prefBool(value)) masterOn_ = false;
          if (!booted) masterAtBoot_ = prefBool(value);
          if (booted && prefBool(value)) masterOnAfterBoot_ = true;
        } else if (key == "maxRate" || key == "minRate") {
          if (booted) ratesFixed_ = false;
          if (key == "maxRate") maxRate_ = prefInt(value);
        } else if (key.rfind("Kelvane-", 0) == 0) {
          marks_[key.substr(8)] = prefBool(value);
        }
      }
    } else if (std::holds_alternative<scn::Radio>(a)) {
      if (booted && !options_.checkAfterOutsideRadio) outsideRadio_ = true;
    }
  }

  // Once booted: the rate a raise sets, and whether the phone starts raised.
  void booted(const ct::RadioState& radio) {
    if (maxRate_ && *maxRate_ >= 2 && *maxRate_ <= 4) {
      raise_ = *maxRate_ == 2 ? ct::Rate::R2G : *maxRate_ == 3 ? ct::Rate::R3G : ct::Rate::R4G;
    } else {
      auto has = [&radio](ct::Rate r) {
        for (ct::Rate s : radio.supported) {
          if (s == r) return true;
        }
        return false;
      };
      if (has(ct::Rate::R4G)) {
        raise_ = ct::Rate::R4G;
      } else if (has(ct::Rate::R3G)) {
        raise_ = ct::Rate::R3G;
      }
    }
    startsRaised_ = radio.dataEnabled && rateRaised(radio.maxRate);
    lockHandling_ = lockHandling_ && lockEnabledSet_;
  }

  // With the master switch off from boot on, only the schedules switch, and what they hold
  // comes back at their on time or when their records go, locked or not: the stretch is
  // checked whatever lock handling says.
  bool masterOffThroughout() const { return !masterAtBoot_ && !masterOnAfterBoot_; }

  bool applies() const {
    return ((lockHandling_ && masterOn_) || masterOffThroughout()) && !outsideRadio_ &&
           ratesFixed_ && startsRaised_;
  }

  // Why the stretch does not run now (empty when it does).
  std::string blocker(sim::Device& d) const {
    if (d.locked()) return "locked";
    if (d.wifiPower() && d.associated() && d.internet()) return "on Wi-Fi";
    if (d.call() != sim::CallState::None) return "call";
    if (d.tethering()) return "tethering";
    if (d.downloads() > 0) return "downloads";
    if (d.airplane()) return "airplane";
    if (d.myWiInstalled() && (d.myWiMode(sim::MyWiMode::WiFi) || d.myWiMode(sim::MyWiMode::USB) ||
                              d.myWiMode(sim::MyWiMode::Bluetooth))) {
      return "MyWi sharing";
    }
    if (range_ != Range::V8 && d.faceTime() != 0) return "FaceTime";
    for (const sim::AppInfo& app : d.apps()) {
      auto m = marks_.find(app.bundleId);
      bool listed = range_ == Range::V8 || app.switcher;
      if (m != marks_.end() && m->second && app.state == 3 && listed) return "marked app";
    }
    return {};
  }

  // The hook library left the radio as it was on purpose and re-evaluates only at its next
  // evaluation: after a lockAfterCall that dropped a pending connectivity retry. The stretch
  // waits for that evaluation (an unlock's restore does not count: it gives back what a lock
  // took, not what Wi-Fi took).
  void stranded(uint64_t at) { strandedAt_ = std::max(strandedAt_, at); }
  void acted(const HookActs& acts) { lastAct_ = acts.lastAct; }

  // For the counts: a forced raise found Wi-Fi back on, and a schedule's hold ended because
  // its records went. Each marks the stretch that runs or the next one to start.
  void forcedRaiseFoundWiFiOn() { (since_ ? current_ : next_).afterForcedRaise = true; }
  void holdRemoved() { (since_ ? current_ : next_).afterRemovedHold = true; }

  // Follows the stretch; answers the time from which the radio must be raised, if any. While
  // a schedule holds the radio there is no stretch.
  std::optional<double> update(sim::Device& d, double now, bool scheduleHolds) {
    if (!applies() || !blocker(d).empty() || scheduleHolds || strandedAt_ > lastAct_) {
      since_.reset();
      return std::nullopt;
    }
    if (!since_) {
      since_ = now;
      counted_ = false;
      current_ = std::exchange(next_, {});
    }
    return *since_ + kRestoreWindow;
  }

  // Checks the radio once the stretch is long enough; answers the violation text.
  std::optional<std::string> check(const ct::RadioState& radio, double now, Stats& stats,
                                   const cal::Calendar& calendar, bool withSchedules) {
    if (!since_ || now < *since_ + kRestoreWindow) return std::nullopt;
    ++stats.lockChecks;
    if (!counted_) {
      ++stats.lockWindows;
      if (withSchedules) ++stats.scheduleWindows;
      if (masterOffThroughout()) ++stats.masterOffWindows;
      counted_ = true;
    }
    if (current_.afterForcedRaise && !current_.forcedCounted) {
      ++stats.forcedRaiseWindows;
      current_.forcedCounted = true;
    }
    if (current_.afterRemovedHold && masterOffThroughout() && !current_.removedCounted) {
      ++stats.masterOffRemovedWindows;
      current_.removedCounted = true;
    }
    if (radio.dataEnabled && rateRaised(radio.maxRate)) return std::nullopt;
    expectation_ =
        std::string("expect radio ") +
        (rateRaised(radio.maxRate) ? "" : std::string("max=") + ct::rateName(*raise_) + " ") +
        "data=on";
    return "unlocked, off Wi-Fi, without a guard reason and no schedule holding the radio since " +
           calendar.format(*since_) + " (" + std::to_string(static_cast<long long>(now - *since_)) +
           " s), but the radio is " + radioText(radio) + "; expected " + expected();
  }

  std::string expected() const {
    return std::string(raise_ ? std::string("max=") + ct::rateName(*raise_) + " or more, " : "") +
           "data=on";
  }
  // A statement that fails under kelvane-sim at the last violation.
  const std::string& expectation() const { return expectation_; }

 private:
  Range range_;
  CheckOptions options_;
  bool lockHandling_ = true;  // lockEnabled true before boot and never anything else
  bool lockEnabledSet_ = false;
  bool masterOn_ = true;  // never switched off
  bool masterAtBoot_ = true, masterOnAfterBoot_ = false;
  bool outsideRadio_ = false;
  bool ratesFixed_ = true;
  bool startsRaised_ = false;
  std::optional<long long> maxRate_;
  std::optional<ct::Rate> raise_;
  std::string expectation_;

  // At least what a raise sets; an automatic maximum limits nothing.
  bool rateRaised(ct::Rate r) const {
    auto rank = [](ct::Rate x) {
      return x == ct::Rate::R2G ? 1 : x == ct::Rate::R3G ? 2 : x == ct::Rate::R4G ? 3 : 4;
    };
    return !raise_ || rank(r) >= rank(*raise_);
  }
  std::map<std::string, bool> marks_;
  std::optional<double> since_;
  bool counted_ = false;
  // What came before a stretch, for the counts.
  struct Before {
    bool afterForcedRaise = false, forcedCounted = false;
    bool afterRemovedHold = false, removedCounted = false;
  };
  Before current_, next_;
  uint64_t strandedAt_ = 0, lastAct_ = 0;
};

class Run {
 public:
  Run(const Scenario& sc, const CheckOptions& o, Progress* p)
      : sc_(sc), progress_(p), lock_(sc.range, o), users_(o.powerRaiseUndoes) {}

  Report go() {
    sim::Options opt;
    opt.out = tap_.file();
    opt.err = nullptr;
    opt.trace = true;
    opt.name = "soak";
    sim::Simulator s(opt);
    sim_ = &s;

    // The setup runs as one text, so that statements before "boot" set the starting state.
    std::string setup;
    for (const std::string& line : sc_.setup) setup += line + "\n";
    for (const std::string& line : sc_.setup) {
      observe(parse(line), false);
      if (line == "monitor unavailable") monitor_ = false;
    }
    report_.executed = sc_.setup;
    if (!s.run(setup)) {
      scenarioError("the setup");
      return finish();
    }
    if (!tap_.injected()) {
      // Without the hook library every invariant would hold, and prove nothing.
      report_.kind = Kind::ScenarioError;
      report_.message = "the hook library was not injected (is the stage built?)";
      return finish();
    }
    calendar_.emplace(s.setup().zone);
    startTime_ = s.now();
    lock_.booted(s.radio());
    if (checkAll()) return finish();

    for (size_t i = 0; i < sc_.events.size(); ++i) {
      report_.index = static_cast<int>(i);
      if (progress_) progress_->index.store(static_cast<int>(i));
      const std::string& line = sc_.events[i];
      if (auto seconds = markSeconds(line)) {
        // The mark runs in pieces where a check needs a moment of its own: where a restore
        // stretch becomes long enough, and where the schedule timer fires.
        const double end = s.now() + static_cast<double>(*seconds);
        bool cut = false;
        while (auto at = nextCut(end)) {
          const long long first = static_cast<long long>(*at - s.now());
          if (first <= 0) break;
          cut = true;
          if (!stepChecked(durationMark(first), nullptr)) return finish();
        }
        if (cut) {
          const long long rest = static_cast<long long>(end - s.now());
          if (rest > 0 && !stepChecked(durationMark(rest), nullptr)) return finish();
          continue;
        }
        if (!stepChecked(line, nullptr)) return finish();
        continue;
      }
      std::optional<scn::Statement> st = parse(line);
      observe(st, true);
      if (!stepChecked(line, st ? &st->action : nullptr)) return finish();
    }
    report_.index = static_cast<int>(sc_.events.size()) - 1;
    return finish();
  }

 private:
  static std::optional<scn::Statement> parse(const std::string& line) {
    std::vector<scn::Error> errors;
    return scn::parseLine(line, 1, errors);
  }

  void observe(const std::optional<scn::Statement>& st, bool booted) {
    if (!st) return;
    lock_.observe(st->action, booted);
    const bool held = holds_.holding();
    holds_.observe(st->action);
    if (held && !holds_.holding()) lock_.holdRemoved();
    if (auto* p = std::get_if<scn::Prefs>(&st->action)) {
      for (const auto& [key, value] : p->values) {
        if (key == "Enabled") masterNow_ = prefBool(value);
      }
    }
  }

  bool connectivityRetryPending() const {
    for (const PendingItem& p : sim_->pending("kelvIt")) {
      if (p.targetClass == "SpringBoard") return true;
    }
    return false;
  }

  struct Armed {
    double due;
    bool off;
  };
  static std::optional<Armed> armedTimer(const std::vector<PendingItem>& timers) {
    if (timers.size() != 1) return std::nullopt;
    auto* info = objc::as<NSDictionary>(timers[0].userInfo.get());
    return Armed{timers[0].due,
                 info && stringValue(info->objectForKey("Value")).value_or("") == "offTime"};
  }

  // The first moment before `end` at which a check needs the time mark cut.
  std::optional<double> nextCut(double end) {
    const double now = sim_->now();
    std::optional<double> at;
    auto consider = [&](std::optional<double> t) {
      if (t && *t > now && *t < end && (!at || *t < *at)) at = t;
    };
    consider(lock_.update(sim_->device(), now, holds_.holding()));
    if (armed_) consider(armed_->due);
    return at;
  }

  bool onWiFi() {
    sim::Device& d = sim_->device();
    return d.wifiPower() && d.associated() && d.internet();
  }
  // The same as the hook library sees it: without a connectivity monitor it never learns of
  // a connection.
  bool hookOnWiFi() { return monitor_ && onWiFi(); }

  // Runs one statement and checks every invariant after it; false ends the run.
  bool stepChecked(const std::string& line, const scn::Action* action) {
    const bool wiFiBefore = hookOnWiFi();
    if (action && std::holds_alternative<scn::Radio>(*action)) {
      users_.userRadio(std::get<scn::Radio>(*action), sim_->radio(),
                       calendar_->format(sim_->now()));
    }
    const bool dropsRetry = line == "lockaftercall" && connectivityRetryPending();
    const uint64_t forcedRaises = tap_.acts().forcedRaises;
    if (!step(line)) return false;
    if (dropsRetry) lock_.stranded(tap_.mark());
    if (tap_.acts().forcedRaises > forcedRaises && sim_->device().wifiPower()) {
      lock_.forcedRaiseFoundWiFiOn();
    }
    users_.connection(wiFiBefore, hookOnWiFi(), sim_->device().wifiPower());
    if (armed_ && sim_->now() >= armed_->due) {
      cal::DateComponents c = calendar_->components(armed_->due);
      holds_.fired(armed_->off, c.hour * 60 + c.minute);
    }
    return !checkAll();
  }

  bool step(const std::string& line) {
    report_.executed.push_back(line);
    ++report_.stats.statements;
    if (sim_->run(line)) return true;
    scenarioError(line);
    return false;
  }

  void scenarioError(const std::string& what) {
    report_.kind = Kind::ScenarioError;
    report_.message = "the simulator refused " + what;
    for (const std::string& e : sim_->errors()) report_.message += "; " + e;
  }

  // Answers true when an invariant is violated (recorded in the report).
  bool checkAll() {
    sim::Simulator& s = *sim_;
    const double now = s.now();
    // Whatever is still due after the statement's settle was left behind by one that hit
    // the run loop's limit.
    size_t left = RunLoop::main()->settle();
    if (left > 0) {
      return violation(Kind::Settle, "the settle after this statement stopped at its limit: " +
                                         std::to_string(left) + " more items were due");
    }
    if (int n = sanitizerReports(); n > 0) {
      return violation(Kind::Sanitizer, std::to_string(n) + " sanitizer report(s): " + gSummary);
    }
    std::vector<PendingItem> timers = s.pending("changeWithInfo:");
    if (!timers.empty()) ++report_.stats.timerChecks;
    if (timers.size() > 1) {
      std::string text = std::to_string(timers.size()) + " schedule timers armed:";
      for (const PendingItem& t : timers) {
        text += ' ';
        text += calendar_->format(t.due);
      }
      report_.expectation = "expect no-pending changeWithInfo:";
      return violation(Kind::Timers, text);
    }
    armed_ = armedTimer(timers);
    UserSwitchOffs::State state;
    state.locked = s.device().locked();
    state.masterOn = masterNow_;
    state.onWiFi = hookOnWiFi();
    state.wifiPower = s.device().wifiPower();
    state.now = now;
    state.calendar = &*calendar_;
    std::optional<Undone> undone = users_.lines(tap_.takeLines(), state);
    report_.stats.undoChecks = users_.checks();
    if (undone) {
      report_.expectation = undone->expectation;
      return violation(Kind::UserUndone, undone->message);
    }
    lock_.acted(tap_.acts());
    lock_.update(s.device(), now, holds_.holding());
    if (auto bad = lock_.check(s.radio(), now, report_.stats, *calendar_, holds_.any())) {
      report_.expectation = lock_.expectation();
      return violation(Kind::LockRestore, *bad);
    }
    return false;
  }

  bool violation(Kind k, std::string message) {
    report_.kind = k;
    report_.message = std::move(message);
    return true;
  }

  Report finish() {
    if (calendar_) report_.time = calendar_->format(sim_->now());
    report_.recent = tap_.recent();
    if (calendar_) report_.stats.deviceSeconds = static_cast<long long>(sim_->now() - startTime_);
    return report_;
  }

  const Scenario& sc_;
  Progress* progress_;
  Tap tap_;
  sim::Simulator* sim_ = nullptr;
  LockRestore lock_;
  UserSwitchOffs users_;
  ScheduleHolds holds_;
  bool masterNow_ = true;
  bool monitor_ = true;         // the setup left the connectivity monitor available
  std::optional<Armed> armed_;  // the schedule timer armed after the last statement
  std::optional<cal::Calendar> calendar_;
  double startTime_ = 0;
  Report report_;
};

}  // namespace

Report runChecked(const Scenario& scenario, const CheckOptions& options, Progress* progress) {
  return Run(scenario, options, progress).go();
}

}  // namespace soak
