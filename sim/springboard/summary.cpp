#include "sim/springboard/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/foundation/calendar.h"

namespace sim {
namespace {

std::string counts(const std::vector<std::pair<std::string, int>>& items) {
  if (items.empty()) return "none";
  int total = 0;
  std::string parts;
  for (const auto& [what, n] : items) {
    total += n;
    parts += (parts.empty() ? "" : "; ") + std::to_string(n) + " " + what;
  }
  return std::to_string(total) + " (" + parts + ")";
}

std::string numberText(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string partsText(const Energy& e) {
  return "paging " + mwhText(e.pagingMj / 3600) + ", " + countText(e.bursts, "burst", "bursts") +
         " " + mwhText(e.burstsMj / 3600) + ", calls " + mwhText(e.callsMj / 3600) +
         ", downloads " + mwhText(e.downloadsMj / 3600) + ", " +
         countText(e.switches, "change of technology", "changes of technology") + " " +
         mwhText(e.switchesMj / 3600);
}

std::vector<std::string> energyLines(const PowerProfile& profile, const SummaryFacts& facts) {
  std::vector<std::string> out;
  std::string energy = "estimate under profile " + profile.name + ": ";
  if (!facts.with || !facts.without) {
    out.push_back("summary energy: " + energy + "not made (" + facts.energyProblem + ")");
    return out;
  }
  const Energy& w = *facts.with;
  const Energy& wo = *facts.without;
  const double with = w.totalMWh(), without = wo.totalMWh(), saving = without - with;
  energy += "with Kelvane " + mwhText(with) + ", without " + mwhText(without) + ", saving " +
            mwhText(saving) + " (" + percentText(saving, without) +
            " of the cellular radio's energy)";
  const SavingRange range = savingRange(facts);
  if (range.low != range.high) {
    energy +=
        "; " + mwhText(range.low) + " to " + mwhText(range.high) + " across the inputs' ranges";
  }
  if (profile.batteryMwh > 0) {
    energy += "; " + percentText(saving, profile.batteryMwh) + " of " + profile.battery;
  }
  out.push_back("summary energy: " + energy);
  if (facts.limit) {
    const double limit = without - facts.limit->totalMWh();
    out.push_back("summary limit: saves " + mwhText(saving) + " of the " + mwhText(limit) +
                  " the limit would save (" + percentText(saving, limit) + ")");
  }
  out.push_back("summary energy parts: with Kelvane " + partsText(w) + "; without " +
                partsText(wo));
  const std::pair<const char*, double> shares[] = {
      {"idle paging", wo.pagingMj - w.pagingMj},
      {"bursts", wo.burstsMj - w.burstsMj},
      {"calls", wo.callsMj - w.callsMj},
      {"downloads", wo.downloadsMj - w.downloadsMj},
      {"changes of technology", wo.switchesMj - w.switchesMj}};
  std::string share;
  const double savedMj = wo.totalMj() - w.totalMj();
  for (const auto& [what, mj] : shares) {
    share += (share.empty() ? "" : ", ") + std::string(what) + " " +
             (savedMj != 0 ? percentText(mj, savedMj) : std::string("0.0%"));
  }
  out.push_back("summary energy shares: of the saving, " + share);
  if (!profile.ranges.empty()) {
    std::string inputs;
    for (const ProfileRange& r : profile.ranges) {
      inputs += (inputs.empty() ? "" : "; ") + r.what + " " + numberText(r.low) + " to " +
                numberText(r.high) + (r.unit.empty() ? "" : " " + r.unit) +
                (r.assumed ? " (assumed)" : "");
    }
    out.push_back("summary energy ranges: " + inputs);
  }
  return out;
}

}  // namespace

void DisruptionMeter::add(const Span& span) {
  const PhoneState& s = span.state;
  if (!started_) {
    started_ = true;
    booted_ = s;
  }
  if (span.to <= span.from) return;
  const bool radioOn = !s.airplane;
  const ct::Rate t = s.technology();
  if (radioOn && radioWasOn_ && t != technology_) ++d_.technologyChanges;
  radioWasOn_ = radioOn;
  if (radioOn) technology_ = t;
  auto rank = [](ct::Rate r) { return r == ct::Rate::Unknown ? 5 : static_cast<int>(r); };
  const bool lowered = (booted_.data && !s.data) || rank(s.max) < rank(booted_.max);
  if (!s.locked && !s.onWiFi() && lowered) d_.inUseLoweredSeconds += span.to - span.from;
}

void DisruptionMeter::retry(double time) {
  if (time == lastRetry_) return;
  lastRetry_ = time;
  ++d_.retries;
}

SavingRange savingRange(const SummaryFacts& facts) {
  SavingRange r;
  if (!facts.with || !facts.without) return r;
  r.low = r.high = facts.without->totalMWh() - facts.with->totalMWh();
  const size_t n = std::min(facts.withCorners.size(), facts.withoutCorners.size());
  for (size_t i = 0; i < n; ++i) {
    const double s = facts.withoutCorners[i].totalMWh() - facts.withCorners[i].totalMWh();
    r.low = std::min(r.low, s);
    r.high = std::max(r.high, s);
  }
  return r;
}

std::string percentText(double part, double whole) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f%%", whole > 0 ? 100 * part / whole : 0.0);
  return buf;
}

std::string mwhText(double mWh) {
  if (mWh == 0) return "0 mWh";
  char buf[48];
  const double a = std::fabs(mWh);
  const int digits = a >= 100 ? 0 : a >= 10 ? 1 : a >= 1 ? 2 : a >= 0.1 ? 3 : 4;
  std::snprintf(buf, sizeof buf, "%.*f mWh", digits, mWh);
  return buf;
}

std::vector<std::string> summaryLines(const RunRecord& record, const SummaryFacts& facts) {
  std::vector<std::string> out;
  if (facts.profile) out.push_back("summary model: " + energyModelText(*facts.profile));

  const cal::Calendar calendar = cal::Calendar::system();
  const double start = record.start(), finish = record.finish();
  const double total = finish - start;
  out.push_back("summary run: " + facts.name + ", " + calendar.format(start) + " to " +
                calendar.format(finish) + " (" + durationText(total) + ")" +
                (facts.saver ? "" : ", without Kelvane"));

  struct Bucket {
    ct::Rate max;
    bool data;
    double seconds;
  };
  std::vector<Bucket> buckets;
  for (ct::Rate r : {ct::Rate::R4G, ct::Rate::R3G, ct::Rate::R2G, ct::Rate::Unknown}) {
    for (bool data : {true, false}) {
      const double s = record.secondsIn(r, data);
      if (s > 0) buckets.push_back({r, data, s});
    }
  }
  std::stable_sort(buckets.begin(), buckets.end(),
                   [](const Bucket& a, const Bucket& b) { return a.seconds > b.seconds; });
  std::string radio;
  for (const Bucket& b : buckets) {
    radio += (radio.empty() ? "" : "; ") + std::string(ct::rateName(b.max)) + " data " +
             (b.data ? "on " : "off ") + durationText(b.seconds) + " (" +
             percentText(b.seconds, total) + ")";
  }
  out.push_back("summary radio: " + (radio.empty() ? "no time passed" : radio));
  out.push_back("summary wifi: on Wi-Fi with internet " + durationText(record.secondsOnWiFi()) +
                " (" + percentText(record.secondsOnWiFi(), total) + ")");
  out.push_back("summary switches: " + counts(record.switchesByOccasion()));
  out.push_back("summary held: " + counts(record.heldByReason()));

  std::string expectations = std::to_string(facts.passed) + " passed, ";
  if (facts.failed == 0) {
    expectations += "none failed";
  } else {
    // The failures themselves are listed just before; the summary names their places.
    expectations += std::to_string(facts.failed) + " failed at";
    for (size_t i = 0; i < facts.failures.size(); ++i) {
      const std::string& f = facts.failures[i];
      expectations += (i ? ", " : " ") + f.substr(0, f.find(": expect "));
    }
  }
  out.push_back("summary expectations: " + expectations);
  const Disruption& d = facts.disruption;
  out.push_back(
      "summary disruption: in use (unlocked, off Wi-Fi) with data off or the rate "
      "lowered " +
      durationText(d.inUseLoweredSeconds) + " (" + percentText(d.inUseLoweredSeconds, total) +
      "); " + countText(d.technologyChanges, "change of technology", "changes of technology") +
      "; " + countText(d.retries, "held decision tried again", "held decisions tried again"));

  if (facts.profile) {
    for (std::string& line : energyLines(*facts.profile, facts)) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace sim
