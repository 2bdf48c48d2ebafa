#include "sim/springboard/report.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "common/reasons.h"
#include "host/surface.h"
#include "platform/foundation/runloop.h"
#include "sim/device/device.h"
#include "sim/springboard/json_timeline.h"
#include "sim/springboard/report_html.h"
#include "sim/springboard/summary.h"
#include "sim/springboard/timeline.h"

namespace sim {
namespace {

bool folderWritable(const std::string& file) {
  const size_t slash = file.rfind('/');
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : file.substr(0, slash);
  return ::access(folder.c_str(), W_OK) == 0;
}

std::string onOff(bool on) {
  return on ? "on" : "off";
}

}  // namespace

bool checkReportOptions(const ReportOptions& o, bool live, std::string* error) {
  if (o.energy && live) {
    if (error) *error = "--energy runs a scenario a second time, so it needs FILEs, not --live";
    return false;
  }
  if (o.energy && !loadPowerProfile(o.powerProfile, error)) return false;
  for (const std::string* file : {&o.html, &o.json}) {
    if (!file->empty() && !folderWritable(*file)) {
      if (error) *error = "cannot write " + *file + ": " + std::strerror(errno);
      return false;
    }
  }
  return true;
}

std::unique_ptr<Report> Report::make(const ReportOptions& o, std::string name, Timeline& timeline) {
  if (!o.enabled) return nullptr;
  return std::unique_ptr<Report>(new Report(o, std::move(name), timeline));
}

Report::Report(const ReportOptions& o, std::string name, Timeline& timeline)
    : options_(o), name_(std::move(name)), timeline_(timeline), record_(!o.html.empty()) {
  if (options_.energy) {
    profile_ = loadPowerProfile(options_.powerProfile, &profileProblem_);
    if (profile_) {
      corners_ = rangeCorners(*profile_);
      meters_.push_back(std::make_unique<EnergyMeter>(*profile_));
      for (const PowerProfile& corner : corners_) {
        meters_.push_back(std::make_unique<EnergyMeter>(corner));
      }
      daily_ = std::make_unique<DailyEnergy>(*profile_);
      if (!options_.saver) limit_ = std::make_unique<LimitMeter>(*profile_);
    }
  }
  record_.onSpan([this](const Span& span) {
    for (auto& meter : meters_) meter->add(span);
    if (daily_) daily_->add(span);
    if (limit_) limit_->add(span);
    std::lock_guard lock(disruptionMutex_);
    disruption_.add(span);
  });
  if (!options_.json.empty()) {
    json_ = std::make_unique<JsonTimeline>();
    std::string why;
    if (!json_->open(options_.json, name_, &why)) {
      problems_.push_back(why);
      json_.reset();
    }
  }
  timeline_.setListener(
      [this](double time, const std::string& kind, const std::string& text) -> std::string {
        // The record follows radio, event, held and expect lines; the system log and the traces
        // (most lines of a busy run) only go to the JSON timeline.
        if (!json_ && (kind == "log" || kind == "trace")) return {};
        RunRecord::LineInfo info = record_.line(time, kind, text);
        if (kind == "event" && !options_.html.empty() &&
            (text.rfind("prefs ", 0) == 0 || text.rfind("schedule ", 0) == 0)) {
          settings_.emplace_back(time, text);
        }
        if (json_) json_->write(time, kind, text + info.suffix, info.why);
        return options_.reasons ? info.suffix : std::string();
      });
}

Report::~Report() {
  timeline_.setListener({});
}

void Report::boot() {
  record_.begin(clk::now(), phoneStateOf(Device::shared()));
}

void Report::trace(const std::string& text) {
  const std::optional<Why> why = parseWhy(text);
  if (why && why->retry && why->kind != Why::Status) {
    std::lock_guard lock(disruptionMutex_);
    disruption_.retry(clk::now());
  }
  if (auto held = record_.trace(clk::now(), text); held && options_.reasons) {
    timeline_.add("held", *held);
  } else if (why && why->kind == Why::Skipped && options_.reasons) {
    timeline_.add("skipped", skippedLine(*why));
  }
}

std::vector<std::string> Report::status() {
  std::vector<std::string> out;
  Device& d = Device::shared();
  const ct::RadioState radio = d.radio();
  std::string supported;
  for (ct::Rate r : radio.supported)
    supported += (supported.empty() ? "" : ",") + std::string(ct::rateName(r));
  out.push_back("radio max=" + std::string(ct::rateName(radio.maxRate)) +
                " data=" + onOff(radio.dataEnabled) +
                " supported=" + (supported.empty() ? "none" : supported));
  const LinkState link = d.link();
  out.push_back(
      "phone Wi-Fi " + onOff(link.wifiPower) +
      (link.associated ? (link.internet ? ", joined with internet" : ", joined without internet")
                       : ", not joined") +
      "; " + (d.locked() ? "locked" : "unlocked") + "; call " + callStateName(d.call()) +
      "; airplane " + onOff(link.airplane) + "; tethering " + onOff(d.tethering()) +
      "; downloads " + std::to_string(d.downloads()) + "; external power " + onOff(d.onAC()));

  // The library answers through its trace, on this thread, before the send returns.
  record_.takeStatus();
  id app = host::application();
  SEL ask = sel_registerName(kelvane::why::kStatusSelector);
  if (app && objc::respondsTo(app, ask)) objc::send<void>(app, ask);
  std::optional<Why> st = record_.takeStatus();
  const std::optional<kelvane::why::Snapshot> holds =
      st ? kelvane::why::snapshotOf(*st) : std::nullopt;

  const cal::Calendar calendar = cal::Calendar::system();
  if (!holds) {
    out.push_back("kelvane not answering (not injected, or no kelvaneStatus)");
  } else {
    std::string owes;
    for (const kelvane::why::Snapshot::Debt& debt : holds->owes) {
      using kelvane::why::Occasion;
      owes += (owes.empty() ? "" : ", ") + debt.what +
              (debt.until == Occasion::Unlock     ? " until the unlock"
               : debt.until == Occasion::WiFiLost ? " until the Wi-Fi connection is lost"
               : debt.until == Occasion::Schedule
                   ? " until a schedule's on time"
                   : " until " + std::string(kelvane::why::word(debt.until)));
    }
    out.push_back(std::string("kelvane ") + (holds->enabled ? "enabled" : "disabled") +
                  ", lock handling " + onOff(holds->lock) + "; counts the phone " +
                  (holds->locked ? "locked" : "unlocked") + ", " +
                  (holds->wifi ? "on Wi-Fi" : "not on Wi-Fi") + "; owes " +
                  (owes.empty() ? "nothing" : owes));
  }

  // What the main run loop holds: retries and the forced raise, and the schedule event.
  std::string pending, next;
  for (const PendingItem& p : RunLoop::main()->pending()) {
    if (p.selector == "changeWithInfo:") {
      std::string value;
      if (auto* info = objc::as<NSDictionary>(p.userInfo.get())) {
        value = stringValue(info->objectForKey("Value")).value_or("");
      }
      Why event;
      event.occasion = kelvane::why::Occasion::Schedule;
      event.onTime = value == "onTime";
      event.record = holds ? holds->plan : -1;
      next = (event.record >= 0 ? occasionText(event) : "a schedule's " + value) + " at " +
             calendar.format(p.due);
      continue;
    }
    if (p.selector != "kelvIt" && p.selector != "revertKelver" && p.selector != "turnOnDateLate") {
      continue;
    }
    std::string item = p.selector + " on " + p.targetClass + " at " + calendar.format(p.due);
    // The library's held decisions name the retries they armed.
    for (const kelvane::why::Snapshot::Retry& retry :
         holds ? holds->held : std::vector<kelvane::why::Snapshot::Retry>{}) {
      if (retry.then != p.selector || std::fabs(retry.due - p.due) >= 1.0) continue;
      Why r;
      r.reason = retry.reason;
      r.app = retry.app;
      item += " (held for " + reasonText(r) + ")";
    }
    pending += (pending.empty() ? "" : "; ") + item;
  }
  out.push_back("pending " + (pending.empty() ? std::string("nothing") : pending));
  out.push_back("next switch " + (next.empty() ? std::string("none planned") : next));
  return out;
}

std::optional<Energy> Report::energy() const {
  if (meters_.empty() || !finished_) return std::nullopt;
  return meters_.front()->energy();
}

Compared Report::energies() const {
  Compared out;
  if (!finished_) return out;
  for (const auto& meter : meters_) out.energies.push_back(meter->energy());
  if (daily_) out.days = daily_->days();
  if (limit_) out.limit = limit_->energy();
  return out;
}

std::vector<std::string> Report::finish(double time, int passed, int failed,
                                        const std::vector<std::string>& failures) {
  if (finished_) return {};
  finished_ = true;
  record_.end(time);
  if (limit_) limit_->finish();

  SummaryFacts facts;
  {
    std::lock_guard lock(disruptionMutex_);
    facts.disruption = disruption_.disruption();
  }
  std::vector<Energy> withoutDays;
  facts.name = name_;
  facts.saver = options_.saver;
  facts.passed = passed;
  facts.failed = failed;
  facts.failures = failures;
  if (options_.energy) {
    facts.profile = profile_ ? &*profile_ : nullptr;
    if (!meters_.empty()) {
      facts.with = meters_.front()->energy();
      for (size_t i = 1; i < meters_.size(); ++i) facts.withCorners.push_back(meters_[i]->energy());
    }
    facts.energyProblem = profileProblem_;
    if (profile_ && options_.saver) {
      std::string why = "the run without Kelvane did not finish";
      std::optional<Compared> without;
      if (options_.compareWith) without = options_.compareWith(&why);
      if (without && without->energies.size() == meters_.size()) {
        facts.without = without->energies.front();
        facts.withoutCorners.assign(without->energies.begin() + 1, without->energies.end());
        withoutDays = without->days;
        facts.limit = without->limit;
      } else {
        facts.energyProblem = without ? "the run without Kelvane used other ranges" : why;
      }
    }
  }
  facts_ = facts;
  std::vector<std::string> lines;
  if (options_.summary || !options_.html.empty()) lines = summaryLines(record_, facts);

  if (!options_.html.empty()) {
    HtmlFacts html;
    html.name = name_;
    html.summary = lines;
    html.settings = settings_;
    if (daily_ && facts.without) {
      html.withDays = daily_->days();
      html.withoutDays = withoutDays;
    }
    std::ofstream out(options_.html, std::ios::binary | std::ios::trunc);
    out << (options_.htmlSection ? reportSection(record_, html) : reportHtml(record_, html));
    out.close();
    if (!out) problems_.push_back("cannot write " + options_.html);
  }
  if (json_) {
    const cal::Calendar calendar = cal::Calendar::system();
    std::vector<std::string> summary = lines;
    if (summary.empty()) summary = summaryLines(record_, facts);
    json_->writeRecord(summaryRecord(record_, facts, calendar, summary));
    if (auto energy = energyRecord(record_, facts, calendar)) json_->writeRecord(*energy);
    std::string why;
    if (!json_->close(&why)) problems_.push_back(why);
    json_.reset();
  }
  if (!options_.summary) lines.clear();
  return lines;
}

}  // namespace sim
