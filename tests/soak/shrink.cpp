#include "tests/soak/shrink.h"

#include <algorithm>

namespace soak {

std::vector<size_t> ddmin(std::vector<size_t> items, const BatchTest& test) {
  size_t n = 2;
  while (items.size() >= 2) {
    n = std::min(n, items.size());
    // The n chunks, as even as they come.
    std::vector<std::vector<size_t>> chunks;
    for (size_t i = 0; i < n; ++i) {
      size_t from = items.size() * i / n, to = items.size() * (i + 1) / n;
      chunks.emplace_back(items.begin() + static_cast<long>(from),
                          items.begin() + static_cast<long>(to));
    }
    std::vector<bool> failed = test(chunks);
    auto first = std::find(failed.begin(), failed.end(), true);
    if (first != failed.end()) {
      items = chunks[static_cast<size_t>(first - failed.begin())];
      n = 2;
      continue;
    }
    if (n > 2) {
      std::vector<std::vector<size_t>> complements;
      for (size_t i = 0; i < n; ++i) {
        std::vector<size_t> c;
        for (size_t j = 0; j < n; ++j) {
          if (j != i) c.insert(c.end(), chunks[j].begin(), chunks[j].end());
        }
        complements.push_back(std::move(c));
      }
      failed = test(complements);
      first = std::find(failed.begin(), failed.end(), true);
      if (first != failed.end()) {
        items = complements[static_cast<size_t>(first - failed.begin())];
        n = std::max<size_t>(n - 1, 2);
        continue;
      }
    }
    if (n >= items.size()) break;
    n = std::min(items.size(), n * 2);
  }
  return items;
}

namespace {

class Shrinker {
 public:
  Shrinker(const Scenario& sc, const Report& r, const RunOptions& o, int jobs)
      : best_(sc), kind_(r.kind), options_(o), jobs_(jobs) {
    // Nothing after the statement that showed the violation matters.
    if (r.index >= 0 && static_cast<size_t>(r.index) + 1 < best_.events.size()) {
      best_.events.resize(static_cast<size_t>(r.index) + 1);
    }
  }

  Shrunk run() {
    for (int round = 0; round < 4; ++round) {
      size_t before = best_.setup.size() + best_.events.size();
      shrinkEvents();
      shrinkSetup();
      if (best_.setup.size() + best_.events.size() == before) break;
    }
    mergeMarks();
    shortenMarks();
    Shrunk out;
    out.report = runOne(best_, options_);
    ++runs_;
    if (out.report.kind != kind_) {
      // It did not show again: keep the scenario that did, and say so.
      out.report = Report{};
      out.report.kind = kind_;
      out.report.message = "(the shrunk scenario did not show it again in its last run)";
      out.report.executed = best_.setup;
      out.report.executed.insert(out.report.executed.end(), best_.events.begin(),
                                 best_.events.end());
    }
    out.scenario = best_;
    out.runs = runs_;
    return out;
  }

 private:
  std::vector<bool> failing(const std::vector<Scenario>& candidates) {
    runs_ += static_cast<int>(candidates.size());
    std::vector<Report> reports = runAll(candidates, options_, jobs_);
    std::vector<bool> out;
    for (const Report& r : reports) out.push_back(r.kind == kind_);
    return out;
  }

  // Keeps the fewest of `items` that still fail, as `build` makes a scenario of them: none
  // at all when that fails, else what delta debugging finds.
  template <class Build>
  void minimise(const std::vector<size_t>& items, const Build& build) {
    if (failing({build({})}).front()) {
      best_ = build({});
      return;
    }
    std::vector<size_t> keep = ddmin(items, [&](const std::vector<std::vector<size_t>>& cands) {
      std::vector<Scenario> scenarios;
      for (const auto& k : cands) scenarios.push_back(build(k));
      return failing(scenarios);
    });
    best_ = build(keep);
  }

  void shrinkEvents() {
    std::vector<size_t> all(best_.events.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    if (all.empty()) return;
    auto build = [this](const std::vector<size_t>& keep) {
      Scenario c = best_;
      c.events.clear();
      for (size_t i : keep) c.events.push_back(best_.events[i]);
      return c;
    };
    minimise(all, build);
  }

  // Every setup line but the version and the boot may go; the version becomes the plainest
  // one of its range when that still fails.
  void shrinkSetup() {
    for (std::string& line : best_.setup) {
      if (line.rfind("system ", 0) != 0) continue;
      static const char* plain[] = {"system 6.1", "system 7.1", "system 8.1"};
      const std::string canonical = plain[static_cast<size_t>(best_.range)];
      if (line == canonical) break;
      Scenario c = best_;
      for (std::string& l : c.setup) {
        if (l == line) l = canonical;
      }
      if (failing({c}).front()) best_ = c;
      break;
    }
    std::vector<size_t> fixed, loose;
    for (size_t i = 0; i < best_.setup.size(); ++i) {
      const std::string& l = best_.setup[i];
      (l.rfind("system ", 0) == 0 || l == "boot" ? fixed : loose).push_back(i);
    }
    if (loose.empty()) return;
    auto build = [this, &fixed](const std::vector<size_t>& keep) {
      std::vector<size_t> lines = fixed;
      lines.insert(lines.end(), keep.begin(), keep.end());
      std::sort(lines.begin(), lines.end());
      Scenario c = best_;
      c.setup.clear();
      for (size_t i : lines) c.setup.push_back(best_.setup[i]);
      return c;
    };
    minimise(loose, build);
  }

  // Time marks in a row become one, for a shorter file.
  void mergeMarks() {
    Scenario c = best_;
    c.events.clear();
    bool merged = false;
    for (const std::string& line : best_.events) {
      auto s = markSeconds(line);
      auto prev = c.events.empty() ? std::nullopt : markSeconds(c.events.back());
      if (s && prev) {
        c.events.back() = durationMark(*s + *prev);
        merged = true;
      } else {
        c.events.push_back(line);
      }
    }
    if (merged && failing({c}).front()) best_ = c;
  }

  // Each time mark as short as it can be, from a few lengths that the reactions care about.
  void shortenMarks() {
    static const std::vector<long long> lengths = {1,   2,   5,   6,    10,   11,   12,   19,
                                                   20,  21,  40,  60,   299,  300,  301,  302,
                                                   600, 601, 900, 1800, 3600, 7200, 86400};
    for (size_t i = 0; i < best_.events.size(); ++i) {
      auto s = markSeconds(best_.events[i]);
      if (!s) continue;
      std::vector<Scenario> candidates;
      for (long long len : lengths) {
        if (len >= *s) break;
        Scenario c = best_;
        c.events[i] = durationMark(len);
        candidates.push_back(std::move(c));
      }
      if (candidates.empty()) continue;
      std::vector<bool> failed = failing(candidates);
      auto first = std::find(failed.begin(), failed.end(), true);
      if (first != failed.end()) best_ = candidates[static_cast<size_t>(first - failed.begin())];
    }
  }

  Scenario best_;
  Kind kind_;
  RunOptions options_;
  int jobs_;
  int runs_ = 0;
};

}  // namespace

Shrunk shrink(const Scenario& failing, const Report& report, const RunOptions& options, int jobs) {
  return Shrinker(failing, report, options, jobs).run();
}

}  // namespace soak
