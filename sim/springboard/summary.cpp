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

}  // namespace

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

  if (facts.profile) {
    std::string energy = "estimate under profile " + facts.profile->name + ": ";
    if (facts.with && facts.without) {
      const double with = facts.with->totalMWh(), without = facts.without->totalMWh();
      energy += "with Kelvane " + mwhText(with) + ", without " + mwhText(without) + ", saving " +
                mwhText(without - with) + " (" + percentText(without - with, without) +
                " of the cellular radio's energy)";
    } else {
      energy += "not made (" + facts.energyProblem + ")";
    }
    out.push_back("summary energy: " + energy);
    auto parts = [](const Energy& e) {
      return "paging " + mwhText(e.pagingMj / 3600) + ", " + std::to_string(std::lround(e.bursts)) +
             (std::lround(e.bursts) == 1 ? " burst " : " bursts ") + mwhText(e.burstsMj / 3600) +
             ", calls " + mwhText(e.callsMj / 3600) + ", downloads " +
             mwhText(e.downloadsMj / 3600);
    };
    if (facts.with && facts.without) {
      out.push_back("summary energy parts: with Kelvane " + parts(*facts.with) + "; without " +
                    parts(*facts.without));
    }
  }
  return out;
}

}  // namespace sim
