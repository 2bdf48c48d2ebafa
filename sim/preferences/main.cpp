// kelvane-prefs: the settings app of the simulated phone. It opens the Kelvane+LTE pane of a
// device root and lets a person, or a script, use its pages.
//
//   kelvane-prefs [--root DIR] [--device MODEL] [--script FILE]
//
// With --script it runs the commands of FILE (`-` reads standard input) and exits with 0 when
// every expectation held, 1 when one failed and 2 on an error; errors name the line as
// FILE:LINE: error: TEXT. Without it, it reads commands at a prompt (with line editing and
// history on a terminal) and prints the page as a person reads it after each one. The system
// log goes to standard error.
#include <editline/readline.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "host/stage.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uiscreen.h"
#include "sim/preferences/prefs_host.h"
#include "sim/tool/colour.h"
#include "sim/tool/files.h"
#include "sim/tool/options.h"
#include "sim/tool/suggest.h"

namespace {

std::string deviceNames() {
  std::string out;
  for (const std::string& name : uikit::deviceModelNames()) out += (out.empty() ? "" : ", ") + name;
  return out;
}

// Every option of kelvane-prefs: one line each.
void defineOptions(CLI::App& app, prefs_host::Options& o, std::string& script) {
  app.add_option("--root", o.root,
                 "the device root (default: $KELVANE_ROOT, else the per-user one)")
      ->type_name("DIR");
  app.add_option("--device", o.device,
                 "the device model: " + deviceNames() + " (default phone-667)")
      ->type_name("MODEL");
  app.add_option("--script", script,
                 "run the commands of FILE (- reads standard input) instead of a prompt")
      ->type_name("FILE");
}

std::optional<int> parseArgs(int argc, char** argv, prefs_host::Options& o, std::string& script) {
  const tool::Help help = {
      .name = "kelvane-prefs",
      .usage = "usage: kelvane-prefs [--root DIR] [--device MODEL] [--script FILE]",
      .about =
          "Opens the Kelvane+LTE settings of a simulated phone, as its settings app does, "
          "for a person\nat a prompt or for a script.",
      .after = std::string(prefs_host::commandHelp()) +
               "\n"
               "Exit status:\n"
               "  0  every expectation held (or there were none)\n"
               "  1  an expectation failed\n"
               "  2  an error in the arguments, in the script or in a command\n"
               "\n"
               "See kelvane-prefs(1) for the command and its pages.\n",
  };
  CLI::App app;
  tool::describe(app, help);
  defineOptions(app, o, script);
  if (auto status = tool::parse(app, argc, argv)) return status;
  const std::vector<std::string>& models = uikit::deviceModelNames();
  if (std::find(models.begin(), models.end(), o.device) == models.end()) {
    return tool::usageError(
        app, "unknown device \"" + o.device + "\"" + tool::didYouMean(o.device, models));
  }
  return std::nullopt;
}

// The system log as the host shows it: on standard error as "log LINE", after the command
// that wrote it, each line once per command (an unreadable domain file is read many times by
// one tap, and would otherwise be told as often).
class LogLines {
 public:
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (std::find(lines_.begin(), lines_.end(), line) == lines_.end()) lines_.push_back(line);
  }
  void flush() {
    std::vector<std::string> lines;
    {
      std::lock_guard lock(mutex_);
      lines.swap(lines_);
    }
    for (const std::string& line : lines) std::cerr << "log " << line << "\n";
    std::cerr << std::flush;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

LogLines& logLines() {
  static LogLines* lines = new LogLines;  // the log sink may run until the process ends
  return *lines;
}

std::string red(const std::string& text, int fd) {
  return tool::colourWanted(fd) ? tool::paint(text, tool::Colour::Red) : text;
}

// The words of an expectation after "expect".
std::string expectationText(const std::string& text) {
  size_t i = text.find_first_of(" \t");
  return i == std::string::npos ? "" : text.substr(text.find_first_not_of(" \t", i));
}

int runScript(prefs_host::Host& host, const std::string& name, std::istream& in) {
  std::vector<prefs_host::Command> commands;
  int errors = 0;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
    if (number == 1 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    std::string error;
    auto command = prefs_host::parseLine(text, number, &error);
    if (!error.empty()) {
      std::cerr << name << ":" << number << ": error: " << error << "\n";
      ++errors;
    } else if (command) {
      commands.push_back(*command);
    }
  }
  if (errors) return 2;
  int passed = 0, failed = 0;
  std::vector<std::string> failures;
  for (const auto& c : commands) {
    std::string message;
    auto outcome = host.run(c, &message);
    logLines().flush();
    if (outcome == prefs_host::Host::Outcome::Quit) break;
    if (outcome == prefs_host::Host::Outcome::Error) {
      std::cerr << name << ":" << c.line << ": error: " << message << "\n";
      return 2;
    }
    if (c.name == "expect") {
      if (outcome == prefs_host::Host::Outcome::Failed) {
        ++failed;
        std::cerr << red(name + ":" + std::to_string(c.line) + ": expectation failed: " + c.text +
                             ": " + message,
                         STDERR_FILENO)
                  << "\n";
        failures.push_back(name + ":" + std::to_string(c.line) + ": expect FAILED " +
                           expectationText(c.text) + ": " + message);
      } else {
        ++passed;
      }
    } else if (!message.empty()) {
      std::cout << message << std::flush;
    }
  }
  // As kelvane-sim ends: the failures again, then the counts as the last line.
  for (const std::string& f : failures) std::cout << red(f, STDOUT_FILENO) << "\n";
  if (passed + failed > 0)
    std::cout << "expectations: " << passed << " passed, " << failed << " failed\n";
  return failed ? 1 : 0;
}

// One line from the person at the prompt: with line editing and history on a terminal.
bool readCommand(bool terminal, std::string& text) {
  if (!terminal) return static_cast<bool>(std::getline(std::cin, text));
  std::cout << std::flush;
  char* line = ::readline("kelvane-prefs> ");
  if (!line) {
    std::cout << "\n";
    return false;
  }
  text = line;
  std::free(line);
  if (text.find_first_not_of(" \t") != std::string::npos) ::add_history(text.c_str());
  return true;
}

int runPrompt(prefs_host::Host& host) {
  const bool terminal = ::isatty(STDIN_FILENO);
  if (terminal) ::using_history();
  int failed = 0;
  std::cout << host.renderPage() << std::flush;
  std::string text;
  for (int number = 1; readCommand(terminal, text); ++number) {
    std::string error;
    auto command = prefs_host::parseLine(text, number, &error);
    if (!error.empty()) {
      std::cerr << "error: " << error << "\n";
      continue;
    }
    if (!command) continue;
    std::string message;
    auto outcome = host.run(*command, &message);
    logLines().flush();
    if (outcome == prefs_host::Host::Outcome::Quit) break;
    if (outcome == prefs_host::Host::Outcome::Error) {
      std::cerr << "error: " << message << "\n";
    } else if (outcome == prefs_host::Host::Outcome::Failed) {
      ++failed;
      std::cerr << red("expectation failed: " + message, STDERR_FILENO) << "\n";
    } else if (command->name == "help" || command->name == "show") {
      std::cout << message;
    } else if (command->name == "clear") {
      if (::isatty(STDOUT_FILENO)) std::cout << "\033[H\033[2J";
      std::cout << host.renderPage();
    } else if (command->name != "expect") {
      std::cout << host.renderPage();
    }
    if (terminal) std::cout << "\n";
    std::cout << std::flush;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  prefs_host::Options options;
  options.root = host::defaultUserRoot();
  options.device = "phone-667";
  options.stage = host::defaultStage();
  std::string script;
  if (auto status = parseArgs(argc, argv, options, script)) return *status;

  std::string text;
  if (!script.empty()) {
    std::string why;
    if (!tool::readFile(script, text, why)) {
      std::fprintf(stderr, "%s: error: cannot read: %s\n", script.c_str(), why.c_str());
      return 2;
    }
  }

  RunLoop::setMainThread();
  // System log lines of the pages (for example "Not Days") go to standard error.
  sys::setLogSink([](const std::string& line) { logLines().add(line); });
  prefs_host::Host host;
  std::string error;
  const bool booted = host.boot(options, &error);
  logLines().flush();
  if (!booted) {
    std::cerr << "kelvane-prefs: " << error << "\n";
    return 2;
  }
  int status;
  if (script.empty()) {
    status = runPrompt(host);
  } else {
    std::istringstream in(text);
    status = runScript(host, script, in);
  }
  host.shutDown();
  return status;
}
