// kelvane-sim: runs scenario files on the simulated SpringBoard with the hook library
// injected, in virtual time, or one live session on the real clock (--live).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "host/deviceroot.h"
#include "platform/foundation/runloop.h"
#include "sim/springboard/comparison.h"
#include "sim/springboard/report_html.h"
#include "sim/springboard/scenario.h"
#include "sim/springboard/simulator.h"
#include "sim/springboard/sweep.h"
#include "sim/tool/colour.h"
#include "sim/tool/files.h"
#include "sim/tool/options.h"

namespace {

struct Args {
  sim::ReportOptions report;
  bool trace = false;
  bool live = false;
  bool check = false;
  bool plain = false;
  std::string root;
  std::string stage;
  std::string system;  // for the tests: one scenario file under each system
  std::vector<std::string> files;
  std::vector<std::string> sweep;  // KEY=V1,V2,...
  int jobs = 0;
};

// Every option of kelvane-sim: one line each.
void defineOptions(CLI::App& app, Args& a) {
  app.add_flag("--trace", a.trace, "show the hook library's trace texts in the timeline");
  app.add_option("--root", a.root, "use DIR as the device root instead of a fresh temporary one")
      ->type_name("DIR");
  app.add_option(
         "--stage", a.stage,
         "take the phone's files from DIR (default: $KELVANE_STAGE, else beside the program)")
      ->type_name("DIR");
  app.add_flag("--live", a.live,
               "run one session on the real clock, reading statements as they come");
  app.add_flag("--check", a.check, "read and check the files, report every problem, run nothing");
  app.add_flag("--summary-only", a.report.summaryOnly,
               "print only the summary and the closing line of each file");
  app.add_flag("--plain", a.plain, "the timeline without reasons or held lines, and no summary");
  app.add_flag("--energy", a.report.energy,
               "estimate the cellular radio's energy against the same run without Kelvane");
  app.add_option("--power-profile", a.report.powerProfile,
                 "the power profile of the estimate: lte-modern (default), lte-2012 or a JSON "
                 "file (implies --energy)")
      ->type_name("NAME|FILE");
  app.add_option("--report", a.report.html, "write an HTML page with a picture of the run")
      ->type_name("FILE.html");
  app.add_option("--json", a.report.json, "write the timeline as JSON Lines")->type_name("FILE");
  app.add_option("--system", a.system, "run under VERSION, whatever the files' system lines say")
      ->group("");  // for the tests, left out of --help
  app.add_option("--sweep", a.sweep,
                 "run the files under every combination of these settings values (implies "
                 "--energy; may be given several times)")
      ->type_name("KEY=V1,V2,...")
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--jobs", a.jobs, "with --sweep: runs at once (default: one per core)")
      ->type_name("N")
      ->check(CLI::PositiveNumber);
  app.add_option("FILE", a.files, "scenario files; - reads standard input")->type_name("");
}

const tool::Help kHelp = {
    .name = "kelvane-sim",
    .usage =
        "usage: kelvane-sim [--trace] [--root DIR] [--stage DIR] FILE...\n"
        "       kelvane-sim --live [--trace] [--root DIR] [--stage DIR] [FILE]\n"
        "       kelvane-sim --check FILE...",
    .about =
        "Runs scenario files on a simulated phone with Kelvane injected, in virtual time,\n"
        "and prints a timeline of what happened (a FILE of - reads standard input).",
    .after =
        "Exit status:\n"
        "  0  every expectation held (or there were none); with --check, no error\n"
        "  1  an expectation failed\n"
        "  2  an error in the arguments, in a file or in its run\n"
        "\n"
        "See kelvane-sim(1) for the command and kelvane-scenario(5) for the scenario\n"
        "language.\n",
};

// Answers the exit status when the command ends here (help, version, a usage error).
std::optional<int> parseArgs(int argc, char** argv, Args& a) {
  CLI::App app;
  tool::describe(app, kHelp);
  defineOptions(app, a);
  if (auto status = tool::parse(app, argc, argv)) return status;
  if (a.live && a.check) return tool::usageError(app, "--check and --live cannot be used together");
  if (!a.live && a.files.empty()) return tool::usageError(app, "no scenario file given");
  if (a.live && a.files.size() > 1) return tool::usageError(app, "--live reads one FILE at most");
  if (!a.sweep.empty() && (a.live || a.check)) {
    return tool::usageError(app, "--sweep runs FILEs, not with --live or --check");
  }
  if (a.jobs > 0 && a.sweep.empty()) return tool::usageError(app, "--jobs goes with --sweep");
  a.report.settle(a.plain, app.count("--power-profile") > 0 || !a.sweep.empty());
  std::string why;
  if (!sim::checkReportOptions(a.report, a.live, &why)) return tool::usageError(app, why);
  return std::nullopt;
}

sim::Options optionsFor(const Args& a, const std::string& name) {
  sim::Options o;
  o.name = name;
  o.root = a.root;
  o.stage = a.stage;
  o.system = a.system;
  o.trace = a.trace;
  o.live = a.live;
  o.report = a.report;
  if (a.report.summaryOnly) o.out = nullptr;
  o.colour = tool::colourWanted(STDOUT_FILENO);
  return o;
}

struct Outcome {
  int status = 0;
  int passed = 0;
  int failed = 0;
  std::vector<std::string> failures;  // FILE:LINE: expect FAILED ...
  std::vector<std::string> lines;     // the summary's
};

// Where the files of several runs put their parts of the page and of the JSON stream, before
// the parent joins them in file order.
struct Parts {
  std::string folder;  // empty: one file, written where the options say
  std::string html(size_t i) const { return folder + "/" + std::to_string(i) + ".html"; }
  std::string json(size_t i) const { return folder + "/" + std::to_string(i) + ".jsonl"; }
};

// Runs a file that was checked (and its warnings reported) before; `index` is its place
// among several files whose report parts go into `parts`.
Outcome runFile(const Args& a, const std::string& name, const std::string& text,
                const Parts& parts = {}, size_t index = 0) {
  sim::Options options = optionsFor(a, name);
  options.warnings = false;
  if (!parts.folder.empty()) {
    if (!a.report.html.empty()) {
      options.report.html = parts.html(index);
      options.report.htmlSection = true;
    }
    if (!a.report.json.empty()) options.report.json = parts.json(index);
  }
  return sim::runCompared(text, std::move(options), [&text](const sim::Options& o) {
    sim::Simulator s(o);
    s.run(text);
    std::vector<std::string> lines = s.finish();  // after it, the report files are written
    return Outcome{s.exitStatus(), s.passed(), s.failed(), s.failures(), std::move(lines)};
  });
}

std::string summary(int passed, int failed) {
  return "expectations: " + std::to_string(passed) + " passed, " + std::to_string(failed) +
         " failed";
}

// The closing lines: every failed expectation, the summary, then the counts, which stay the
// last line.
void printEnd(const std::vector<std::string>& failures, const std::vector<std::string>& lines,
              int passed, int failed) {
  const bool colour = tool::colourWanted(STDOUT_FILENO);
  for (const std::string& f : failures) {
    std::printf("%s\n", colour ? tool::paint(f, tool::Colour::Red).c_str() : f.c_str());
  }
  for (const std::string& line : lines) std::printf("%s\n", line.c_str());
  std::printf("%s\n", summary(passed, failed).c_str());
  std::fflush(stdout);
}

// What a file's child tells its parent: "PASSED FAILED\n", then one failure per line.
std::string outcomeText(const Outcome& o) {
  std::string text = std::to_string(o.passed) + " " + std::to_string(o.failed) + "\n";
  for (const std::string& f : o.failures) text += f + "\n";
  return text;
}

bool readOutcome(const std::string& text, Outcome& o) {
  if (std::sscanf(text.c_str(), "%d %d", &o.passed, &o.failed) != 2) return false;
  size_t at = text.find('\n');
  while (at != std::string::npos && at + 1 < text.size()) {
    size_t next = text.find('\n', at + 1);
    o.failures.push_back(text.substr(at + 1, next == std::string::npos ? next : next - at - 1));
    at = next;
  }
  return true;
}

// One page with a section per file and one JSON stream, from the parts the files' runs wrote;
// the parts go. False, having said why, when an output cannot be written.
bool joinParts(const Args& a, const std::vector<std::pair<std::string, std::string>>& files,
               const Parts& parts) {
  bool ok = true;
  std::vector<std::string> sections;
  std::string json;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string text, why;
    if (!a.report.html.empty()) {
      if (tool::readFile(parts.html(i), text, why)) sections.push_back(std::move(text));
      ::unlink(parts.html(i).c_str());
    }
    if (!a.report.json.empty()) {
      if (tool::readFile(parts.json(i), text, why)) json += text;
      ::unlink(parts.json(i).c_str());
    }
  }
  ::rmdir(parts.folder.c_str());
  auto write = [&ok](const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool written = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f && std::fclose(f) != 0) ok = false;
    if (!written) {
      std::fprintf(stderr, "kelvane-sim: cannot write %s\n", path.c_str());
      ok = false;
    }
  };
  if (!a.report.html.empty()) {
    write(a.report.html,
          sim::reportPage("Kelvane runs: " + std::to_string(files.size()) + " files", sections));
  }
  if (!a.report.json.empty()) write(a.report.json, json);
  return ok;
}

// Each file on a fresh device: the runtime and the injected library belong to a process, so
// every file runs in a child of its own.
int runFiles(const Args& a, const std::vector<std::pair<std::string, std::string>>& files) {
  if (files.size() == 1) {
    Outcome o = runFile(a, files[0].first, files[0].second);
    printEnd(o.failures, o.lines, o.passed, o.failed);
    return o.status;
  }
  int status = 0, passed = 0, failed = 0;
  std::vector<std::string> failures;
  Parts parts;
  if (!a.report.html.empty() || !a.report.json.empty()) {
    char folder[] = "/tmp/kelvane-sim-parts.XXXXXX";
    if (!::mkdtemp(folder)) {
      std::fprintf(stderr, "kelvane-sim: cannot make a temporary folder: %s\n",
                   std::strerror(errno));
      return 2;
    }
    parts.folder = folder;
  }
  for (size_t index = 0; index < files.size(); ++index) {
    const auto& [name, text] = files[index];
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
      std::fprintf(stderr, "kelvane-sim: cannot create a pipe: %s\n", std::strerror(errno));
      return 2;
    }
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
      std::fprintf(stderr, "kelvane-sim: cannot fork: %s\n", std::strerror(errno));
      return 2;
    }
    if (pid == 0) {
      ::close(pipeFds[0]);
      Outcome o = runFile(a, name, text, parts, index);
      for (const std::string& line : o.lines) std::printf("%s\n", line.c_str());
      std::printf("%s: %s\n", name.c_str(), summary(o.passed, o.failed).c_str());
      std::fflush(stdout);
      const std::string text = outcomeText(o);
      for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(pipeFds[1], text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(pipeFds[1]);
      std::exit(o.status);
    }
    ::close(pipeFds[1]);
    std::string counts;
    char buf[4096];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      counts.append(buf, static_cast<size_t>(n));
    }
    ::close(pipeFds[0]);
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    Outcome child;
    int childStatus = 2;
    if (readOutcome(counts, child) && WIFEXITED(wstatus)) {
      childStatus = WEXITSTATUS(wstatus);
    } else {
      std::fprintf(stderr, "%s: error: the run ended abnormally\n", name.c_str());
    }
    passed += child.passed;
    failed += child.failed;
    failures.insert(failures.end(), child.failures.begin(), child.failures.end());
    status = std::max(status, childStatus);
  }
  if (!parts.folder.empty() && !joinParts(a, files, parts)) status = 2;
  printEnd(failures, {}, passed, failed);
  return status;
}

// ---- Sweep ----

std::atomic<bool> gStop{false};

void onStop(int) {
  gStop.store(true);
}

int runSweep(const Args& a, const std::vector<std::pair<std::string, std::string>>& files) {
  sim::SweepOptions options;
  for (const std::string& text : a.sweep) {
    sim::SweepKey key;
    std::string why;
    if (!sim::parseSweepKey(text, key, &why)) {
      std::fprintf(stderr, "kelvane-sim: %s\n", why.c_str());
      return 2;
    }
    options.keys.push_back(std::move(key));
  }
  options.jobs = a.jobs;
  options.report = a.report;
  options.stage = a.stage;
  options.interrupted = &gStop;
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  const sim::SweepOutcome outcome = sim::runSweep(options, files);
  for (const std::string& line : sim::sweepTable(options, outcome, files.size())) {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  int status = outcome.partial ? 130 : 0;
  for (const std::string& problem : outcome.problems) {
    std::fprintf(stderr, "kelvane-sim: %s\n", problem.c_str());
    status = 2;
  }
  auto write = [&status](const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    const bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if ((f && std::fclose(f) != 0) || !ok) {
      std::fprintf(stderr, "kelvane-sim: cannot write %s\n", path.c_str());
      status = 2;
    }
  };
  if (!a.report.html.empty()) write(a.report.html, sim::sweepHtml(options, outcome, files.size()));
  if (!a.report.json.empty()) write(a.report.json, sim::sweepJson(outcome));
  return status;
}

// ---- Live ----

int gSignalPipe[2] = {-1, -1};

void onSignal(int) {
  gStop.store(true);
  char c = 1;
  ssize_t n = ::write(gSignalPipe[1], &c, 1);
  (void)n;
}

int runLive(const Args& a) {
  const std::string name = a.files.empty() ? "-" : a.files[0];
  std::string why;
  const int fd = tool::openFile(name, why);
  if (fd < 0) {
    std::fprintf(stderr, "%s: error: cannot read: %s\n", name.c_str(), why.c_str());
    return 2;
  }
  if (::pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return 2;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  sim::Options o = optionsFor(a, name);
  if (o.root.empty()) o.root = host::defaultUserRoot();
  o.interrupted = &gStop;

  RunLoop::setMainThread();
  RunLoop* loop = RunLoop::main();
  std::deque<std::pair<int, std::string>> lines;
  std::string partial;
  int lineNo = 0;
  bool eof = false;
  bool anyInput = false;
  int inputToken = 0;
  inputToken = loop->addSource(fd, [&] {
    char buf[65536];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) return;
    if (n <= 0) {
      eof = true;
      loop->removeSource(inputToken);
      if (!partial.empty()) lines.emplace_back(++lineNo, std::move(partial));
      partial.clear();
      return;
    }
    anyInput = true;
    partial.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
      lines.emplace_back(++lineNo, partial.substr(0, nl));
      partial.erase(0, nl + 1);
    }
  });
  loop->addSource(gSignalPipe[0], [] {
    char buf[16];
    while (::read(gSignalPipe[0], buf, sizeof buf) > 0) {
    }
  });

  int status = 0;
  {
    sim::Simulator s(o);
    // Without any input to set the device up, it boots by itself shortly after the start.
    constexpr double kIdleBoot = 0.2;
    const double started = clk::now();
    while (!gStop.load() && !s.halted()) {
      if (!lines.empty()) {
        auto [no, line] = std::move(lines.front());
        lines.pop_front();
        s.runLine(line, no);
        continue;
      }
      if (eof) break;
      double wait = std::min(3600.0, s.look());
      if (!s.booted() && !anyInput) {
        double left = started + kIdleBoot - clk::now();
        if (left <= 0) {
          s.boot();
          continue;
        }
        wait = left;
      }
      loop->runFor(wait, [&] {
        s.look();
        return !lines.empty() || eof || gStop.load();
      });
    }
    loop->removeSource(inputToken);
    const std::vector<std::string> lines = s.finish();
    printEnd(s.failures(), lines, s.passed(), s.failed());
    status = s.exitStatus();
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (auto status = parseArgs(argc, argv, a)) return *status;
  if (a.live) return runLive(a);

  // Every file is read and checked before anything runs (with --check, only that).
  std::vector<std::pair<std::string, std::string>> files;
  bool bad = false;
  bool stdinUsed = false;
  for (const std::string& name : a.files) {
    std::string text, why;
    if (name == "-" && stdinUsed) {
      std::fprintf(stderr, "-: error: standard input can be read once\n");
      bad = true;
      continue;
    }
    stdinUsed = stdinUsed || name == "-";
    if (!tool::readFile(name, text, why)) {
      std::fprintf(stderr, "%s: error: cannot read: %s\n", name.c_str(), why.c_str());
      bad = true;
      continue;
    }
    scn::Script script;
    std::vector<scn::Error> problems;
    if (!scn::parseScript(text, script, problems)) bad = true;
    for (const scn::Error& e : problems) {
      std::fprintf(stderr, "%s:%d: %s: %s\n", name.c_str(), e.line, e.warning ? "warning" : "error",
                   e.text.c_str());
    }
    files.emplace_back(name, std::move(text));
  }
  if (bad) return 2;
  if (a.check) return 0;
  if (!a.sweep.empty()) return runSweep(a, files);
  return runFiles(a, files);
}
