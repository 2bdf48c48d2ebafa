// kelvane-prefs: the settings app of the simulated phone. It opens the Kelvane+LTE pane of a
// device root and lets a person, or a script, use its pages.
//
//   kelvane-prefs [--root DIR] [--device phone-736|phone-667|phone-568|phone-480|pad]
//                 [--script FILE]
//
// With --script it runs the commands of FILE (`-` reads standard input) and exits with 0 when
// every expectation held, 1 when one failed and 2 on an error; errors name the line as
// FILE:LINE: error: TEXT. Without it, it reads commands at a prompt and prints the page after
// each one.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uiscreen.h"
#include "sim/preferences/prefs_host.h"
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

int runScript(prefs_host::Host& host, const std::string& name, std::istream& in) {
  std::vector<prefs_host::Command> commands;
  int errors = 0;
  std::string text;
  for (int number = 1; std::getline(in, text); ++number) {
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
  for (const auto& c : commands) {
    std::string message;
    auto outcome = host.run(c, &message);
    if (outcome == prefs_host::Host::Outcome::Quit) break;
    if (outcome == prefs_host::Host::Outcome::Error) {
      std::cerr << name << ":" << c.line << ": error: " << message << "\n";
      return 2;
    }
    if (c.name == "expect") {
      if (outcome == prefs_host::Host::Outcome::Failed) {
        ++failed;
        std::cerr << name << ":" << c.line << ": expectation failed: " << c.text << ": " << message
                  << "\n";
      } else {
        ++passed;
      }
    } else if (!message.empty()) {
      std::cout << message << std::flush;
    }
  }
  if (passed + failed > 0)
    std::cout << "expectations: " << passed << " passed, " << failed << " failed\n";
  return failed ? 1 : 0;
}

int runPrompt(prefs_host::Host& host) {
  bool terminal = ::isatty(STDIN_FILENO);
  int failed = 0;
  std::cout << host.render() << std::flush;
  std::string text;
  for (int number = 1;; ++number) {
    if (terminal) std::cout << "kelvane-prefs> " << std::flush;
    if (!std::getline(std::cin, text)) break;
    std::string error;
    auto command = prefs_host::parseLine(text, number, &error);
    if (!error.empty()) {
      std::cerr << "error: " << error << "\n";
      continue;
    }
    if (!command) continue;
    std::string message;
    auto outcome = host.run(*command, &message);
    if (outcome == prefs_host::Host::Outcome::Quit) break;
    if (outcome == prefs_host::Host::Outcome::Error) {
      std::cerr << "error: " << message << "\n";
    } else if (outcome == prefs_host::Host::Outcome::Failed) {
      ++failed;
      std::cerr << "expectation failed: " << message << "\n";
    } else if (command->name == "help") {
      std::cout << message;
    } else if (command->name != "expect") {
      std::cout << host.render();
    }
    std::cout << std::flush;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  prefs_host::Options options;
  options.root = prefs_host::defaultRoot();
  options.device = "phone-667";
  options.stage = prefs_host::defaultStage();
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
  // System log lines of the pages (for example "Not Days") go out with the page texts.
  sys::setLogSink([](const std::string& line) { std::cout << "log " << line << "\n"; });
  prefs_host::Host host;
  std::string error;
  if (!host.boot(options, &error)) {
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
