#include "sim/springboard/sweep.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "sim/springboard/comparison.h"
#include "sim/springboard/report_html.h"
#include "sim/springboard/simulator.h"
#include "sim/springboard/summary.h"

namespace sim {
namespace {

// What one run sends back to the sweep.
struct RunResult {
  int32_t ok = 0;
  double withMwh = 0, withoutMwh = 0, limitSavingMwh = 0;
  Disruption disruption;
};

RunResult runOne(const SweepOptions& options, const std::string& name, const std::string& text) {
  Options o;
  o.out = nullptr;
  o.err = nullptr;
  o.warnings = false;
  o.name = name;
  o.stage = options.stage;
  o.report.reasons = false;
  o.report.summary = false;
  o.report.energy = true;
  o.report.powerProfile = options.report.powerProfile;
  RunResult result;
  runCompared(text, o, [&](const Options& opts) {
    Simulator s(opts);
    s.run(text);
    s.finish();
    if (const Report* r = s.report()) {
      const SummaryFacts& f = r->facts();
      result.disruption = f.disruption;
      if (f.with && f.without) {
        result.ok = 1;
        result.withMwh = f.with->totalMWh();
        result.withoutMwh = f.without->totalMWh();
        if (f.limit) result.limitSavingMwh = result.withoutMwh - f.limit->totalMWh();
      }
    }
    return 0;
  });
  return result;
}

struct Running {
  pid_t pid;
  int fd;
  size_t row;
};

// Starts one run in a process group of its own (with the run without the saver it starts),
// so that stopping the sweep stops both.
std::optional<Running> start(const SweepOptions& options, const std::string& name,
                             const std::string& text, size_t row, std::string* why) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *why = std::string("cannot create a pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    *why = std::string("cannot fork: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return std::nullopt;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::close(fds[0]);
    const RunResult r = runOne(options, name, text);
    ::_exit(writeFully(fds[1], &r, sizeof r) ? 0 : 1);
  }
  ::setpgid(pid, pid);  // also here, so that it holds before the child runs
  ::close(fds[1]);
  return Running{pid, fds[0], row};
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Stops a run and everything it started: the group goes, and what the run had started is
// reaped here (this process is their subreaper), so that nothing is left, not even a zombie.
void stop(const Running& r) {
  ::kill(-r.pid, SIGKILL);
  reap(r.pid);
  while (::waitpid(-r.pid, nullptr, 0) > 0 || errno == EINTR) {
  }
  ::close(r.fd);
}

std::string settingsText(const SweepRow& row) {
  std::string out;
  for (const auto& [key, value] : row.settings) out += (out.empty() ? "" : " ") + key + "=" + value;
  return out;
}

std::string trimmed(const std::string& line) {
  std::string s = line.substr(0, line.find('#'));
  const size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(" \t\r\n") - a + 1);
}

}  // namespace

bool parseSweepKey(const std::string& text, SweepKey& out, std::string* why) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 >= text.size()) {
    if (why) *why = "--sweep wants KEY=V1,V2,...: \"" + text + "\"";
    return false;
  }
  out.key = text.substr(0, eq);
  out.values.clear();
  for (size_t pos = eq + 1; pos <= text.size();) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    std::string value = text.substr(pos, comma - pos);
    if (value.empty()) {
      if (why) *why = "--sweep " + out.key + ": an empty value in \"" + text + "\"";
      return false;
    }
    out.values.push_back(std::move(value));
    pos = comma + 1;
  }
  return true;
}

std::string withSettings(const std::string& text,
                         const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string prefs = "prefs";
  for (const auto& [key, value] : settings) prefs += " " + key + "=" + value;
  prefs += "\n";
  // After the last setup prefs line before the boot; before the boot when there is none.
  size_t insertAt = std::string::npos, pos = 0;
  while (pos < text.size()) {
    const size_t nl = text.find('\n', pos);
    const size_t end = nl == std::string::npos ? text.size() : nl + 1;
    const std::string line = trimmed(text.substr(pos, end - pos));
    if (line == "boot" || (!line.empty() && (line[0] == '@' || line[0] == '+'))) {
      if (insertAt == std::string::npos) insertAt = pos;
      break;
    }
    if (line.rfind("prefs ", 0) == 0) insertAt = end;
    pos = end;
  }
  if (insertAt == std::string::npos) insertAt = 0;
  std::string out = text;
  if (insertAt > 0 && out[insertAt - 1] != '\n') out.insert(insertAt++, "\n");
  out.insert(insertAt, prefs);
  return out;
}

void markUnbeaten(std::vector<SweepRow>& rows) {
  for (SweepRow& a : rows) {
    a.unbeaten = a.runs > 0 && a.failed == 0;
    for (const SweepRow& b : rows) {
      if (&a == &b || b.runs == 0 || b.failed > 0) continue;
      const double sa = a.savingMwh(), sb = b.savingMwh();
      const double da = a.disruption.inUseLoweredSeconds, db = b.disruption.inUseLoweredSeconds;
      if (sb >= sa && db <= da && (sb > sa || db < da)) a.unbeaten = false;
    }
  }
}

SweepOutcome runSweep(const SweepOptions& options,
                      const std::vector<std::pair<std::string, std::string>>& files) {
  SweepOutcome out;
  // Every combination, the first key changing slowest.
  std::vector<std::vector<std::pair<std::string, std::string>>> combinations = {{}};
  for (const SweepKey& k : options.keys) {
    std::vector<std::vector<std::pair<std::string, std::string>>> next;
    for (const auto& c : combinations) {
      for (const std::string& v : k.values) {
        auto d = c;
        d.emplace_back(k.key, v);
        next.push_back(std::move(d));
      }
    }
    combinations = std::move(next);
  }
  for (const auto& c : combinations) {
    SweepRow row;
    row.settings = c;
    out.rows.push_back(std::move(row));
  }
  out.total = static_cast<int>(combinations.size() * files.size());

  // A run stopped early leaves its own child to this process, which reaps it (`stop`).
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  long cores = ::sysconf(_SC_NPROCESSORS_ONLN);
  const size_t jobs = static_cast<size_t>(options.jobs > 0 ? options.jobs : std::max(1L, cores));
  std::vector<Running> running;
  size_t next = 0;
  const size_t tasks = combinations.size() * files.size();
  auto stopped = [&] { return options.interrupted && options.interrupted->load(); };
  while (next < tasks || !running.empty()) {
    if (stopped()) {
      for (const Running& r : running) stop(r);
      running.clear();
      out.partial = true;
      break;
    }
    while (running.size() < jobs && next < tasks) {
      const size_t row = next / files.size();
      const auto& [name, text] = files[next % files.size()];
      std::string why;
      auto r = start(options, name, withSettings(text, combinations[row]), row, &why);
      if (!r) {
        out.problems.push_back(why);
        out.partial = true;
        next = tasks;
        break;
      }
      running.push_back(*r);
      ++next;
    }
    std::vector<pollfd> fds;
    for (const Running& r : running) fds.push_back(pollfd{r.fd, POLLIN, 0});
    if (fds.empty()) continue;
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t i = fds.size(); i-- > 0;) {
      if (!fds[i].revents) continue;
      const Running r = running[i];
      RunResult result;
      const bool ok = readFully(r.fd, &result, sizeof result);
      ::close(r.fd);
      reap(r.pid);
      running.erase(running.begin() + static_cast<long>(i));
      SweepRow& row = out.rows[r.row];
      ++row.runs;
      ++out.done;
      if (!ok || !result.ok) {
        ++row.failed;
        continue;
      }
      row.withMwh += result.withMwh;
      row.withoutMwh += result.withoutMwh;
      row.limitSavingMwh += result.limitSavingMwh;
      row.disruption.inUseLoweredSeconds += result.disruption.inUseLoweredSeconds;
      row.disruption.technologyChanges += result.disruption.technologyChanges;
      row.disruption.retries += result.disruption.retries;
    }
  }
  if (out.partial) {
    // Only the combinations whose every file ran stay in the table.
    std::vector<SweepRow> complete;
    for (SweepRow& row : out.rows) {
      if (row.runs == static_cast<int>(files.size())) complete.push_back(std::move(row));
    }
    out.rows = std::move(complete);
  }
  markUnbeaten(out.rows);
  return out;
}

std::vector<std::string> sweepTable(const SweepOptions& options, const SweepOutcome& outcome,
                                    size_t files) {
  std::vector<std::vector<std::string>> cells;
  std::vector<std::string> head;
  for (const SweepKey& k : options.keys) head.push_back(k.key);
  for (const char* h :
       {"saving", "of the limit", "in use lowered", "changes", "retries", "unbeaten"}) {
    head.emplace_back(h);
  }
  cells.push_back(head);
  for (const SweepRow& row : outcome.rows) {
    std::vector<std::string> c;
    for (const auto& [key, value] : row.settings) c.push_back(value);
    if (row.failed > 0) {
      c.push_back("no estimate (" + std::to_string(row.failed) + " of " + std::to_string(row.runs) +
                  " runs failed)");
    } else {
      c.push_back(mwhText(row.savingMwh()));
      c.push_back(percentText(row.savingMwh(), row.limitSavingMwh));
      c.push_back(durationText(row.disruption.inUseLoweredSeconds));
      c.push_back(std::to_string(row.disruption.technologyChanges));
      c.push_back(std::to_string(row.disruption.retries));
      c.push_back(row.unbeaten ? "yes" : "no");
    }
    cells.push_back(std::move(c));
  }
  std::vector<size_t> width(head.size(), 0);
  for (const auto& c : cells) {
    for (size_t i = 0; i < c.size() && i < width.size(); ++i)
      width[i] = std::max(width[i], c[i].size());
  }
  std::vector<std::string> lines;
  lines.push_back("sweep: " + std::to_string(outcome.rows.size()) + " combinations of " +
                  std::to_string(files) + (files == 1 ? " file" : " files") + ", profile " +
                  options.report.powerProfile);
  for (const auto& c : cells) {
    std::string line;
    for (size_t i = 0; i < c.size(); ++i) {
      std::string cell = c[i];
      if (i + 1 < c.size()) cell.resize(std::max(cell.size(), width[i]), ' ');
      line += (i ? "  " : "") + cell;
    }
    lines.push_back(line);
  }
  if (outcome.partial) {
    lines.push_back("sweep: partial, interrupted after " + std::to_string(outcome.done) + " of " +
                    std::to_string(outcome.total) + " runs");
  } else {
    lines.push_back("sweep: " + std::to_string(outcome.done) + " runs done");
  }
  return lines;
}

std::string sweepHtml(const SweepOptions& options, const SweepOutcome& outcome, size_t files) {
  constexpr double kW = 640, kH = 400, kLeft = 90, kBottom = 50, kTop = 20, kRight = 20;
  double maxSaving = 0, maxInUse = 0;
  for (const SweepRow& r : outcome.rows) {
    maxSaving = std::max(maxSaving, r.savingMwh());
    maxInUse = std::max(maxInUse, r.disruption.inUseLoweredSeconds);
  }
  if (maxSaving <= 0) maxSaving = 1;
  if (maxInUse <= 0) maxInUse = 3600;
  auto x = [&](double s) { return kLeft + (kW - kLeft - kRight) * s / maxInUse; };
  auto y = [&](double m) { return kH - kBottom - (kH - kBottom - kTop) * m / maxSaving; };
  auto num = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  std::string svg = "<svg viewBox=\"0 0 " + num(kW) + " " + num(kH) +
                    "\" role=\"img\" aria-label=\"saving against in-use time lowered\">";
  svg += "<line class=\"axis\" x1=\"" + num(kLeft) + "\" y1=\"" + num(kH - kBottom) + "\" x2=\"" +
         num(kW - kRight) + "\" y2=\"" + num(kH - kBottom) + "\"/><line class=\"axis\" x1=\"" +
         num(kLeft) + "\" y1=\"" + num(kTop) + "\" x2=\"" + num(kLeft) + "\" y2=\"" +
         num(kH - kBottom) + "\"/>";
  svg += "<text x=\"" + num((kW + kLeft) / 2) + "\" y=\"" + num(kH - 12) +
         "\" text-anchor=\"middle\">in use with data off or the rate lowered (up to " +
         escapeHtml(durationText(maxInUse)) + ")</text><text x=\"16\" y=\"" + num(kH / 2) +
         "\" transform=\"rotate(-90 16 " + num(kH / 2) +
         ")\" text-anchor=\"middle\">saving (up to " + escapeHtml(mwhText(maxSaving)) + ")</text>";
  // The ends of both axes, named.
  svg += "<text x=\"" + num(kLeft - 6) + "\" y=\"" + num(kH - kBottom + 4) +
         "\" text-anchor=\"end\">0</text><text x=\"" + num(kLeft - 6) + "\" y=\"" + num(kTop + 4) +
         "\" text-anchor=\"end\">" + escapeHtml(mwhText(maxSaving)) + "</text><text x=\"" +
         num(kLeft) + "\" y=\"" + num(kH - kBottom + 18) +
         "\" text-anchor=\"middle\">0s</text><text x=\"" + num(kW - kRight) + "\" y=\"" +
         num(kH - kBottom + 18) + "\" text-anchor=\"end\">" + escapeHtml(durationText(maxInUse)) +
         "</text>";
  std::vector<const SweepRow*> front;
  for (const SweepRow& r : outcome.rows) {
    if (r.unbeaten) front.push_back(&r);
  }
  std::sort(front.begin(), front.end(), [](const SweepRow* a, const SweepRow* b) {
    return a->disruption.inUseLoweredSeconds < b->disruption.inUseLoweredSeconds;
  });
  if (front.size() > 1) {
    std::string points;
    for (const SweepRow* r : front) {
      points += num(x(r->disruption.inUseLoweredSeconds)) + "," + num(y(r->savingMwh())) + " ";
    }
    svg += "<polyline class=\"front\" points=\"" + points + "\"/>";
  }
  for (const SweepRow& r : outcome.rows) {
    if (r.failed > 0) continue;
    const std::string what =
        settingsText(r) + ": saves " + mwhText(r.savingMwh()) + " (" +
        percentText(r.savingMwh(), r.limitSavingMwh) + " of the limit), in use lowered " +
        durationText(r.disruption.inUseLoweredSeconds) + (r.unbeaten ? ", unbeaten" : "");
    svg += "<circle class=\"" + std::string(r.unbeaten ? "point unbeaten" : "point") + "\" cx=\"" +
           num(x(r.disruption.inUseLoweredSeconds)) + "\" cy=\"" + num(y(r.savingMwh())) +
           "\" r=\"6\"><title>" + escapeHtml(what) + "</title></circle>";
  }
  svg += "</svg>";
  std::string rows;
  for (const std::string& line : sweepTable(options, outcome, files))
    rows += escapeHtml(line) + "\n";
  return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
         "content=\"width=device-width, initial-scale=1\"><title>Kelvane sweep</title><style>"
         ":root{color-scheme:light dark}body{font:14px/1.4 system-ui,sans-serif;margin:12px;"
         "max-width:900px}svg{width:100%;height:auto;display:block}text{font-size:13px;"
         "fill:currentColor}.axis{stroke:currentColor}.front{fill:none;stroke:#d55e00;"
         "stroke-width:2}.point{fill:#56b4e9;stroke:currentColor}.unbeaten{fill:#d55e00}"
         "pre{overflow-x:auto;font-size:12px}</style></head><body><h1>Kelvane sweep</h1><p>Each "
         "point is one combination of settings; the unbeaten ones (no other saves as much with "
         "as little time in use lowered) are marked and joined.</p>" +
         svg + "<pre>" + rows + "</pre></body></html>\n";
}

std::string sweepJson(const SweepOutcome& outcome) {
  std::string out;
  for (const SweepRow& r : outcome.rows) {
    nlohmann::json j = nlohmann::json::object();
    j["kind"] = "combination";
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& [key, value] : r.settings) settings[key] = value;
    j["settings"] = settings;
    j["runs"] = r.runs;
    j["failed"] = r.failed;
    j["with_mwh"] = r.withMwh;
    j["without_mwh"] = r.withoutMwh;
    j["saving_mwh"] = r.savingMwh();
    j["limit_saving_mwh"] = r.limitSavingMwh;
    j["share_of_limit"] = r.limitSavingMwh > 0 ? r.savingMwh() / r.limitSavingMwh : 0.0;
    j["in_use_lowered_seconds"] = r.disruption.inUseLoweredSeconds;
    j["technology_changes"] = r.disruption.technologyChanges;
    j["retries"] = r.disruption.retries;
    j["unbeaten"] = r.unbeaten;
    j["partial"] = outcome.partial;
    out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  }
  return out;
}

}  // namespace sim
