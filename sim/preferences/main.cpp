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

#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uiscreen.h"
#include "sim/preferences/prefs_host.h"

namespace {

constexpr const char* kUsage =
    "usage: kelvane-prefs [--root DIR] [--device phone-736|phone-667|phone-568|phone-480|pad] "
    "[--script FILE]\n";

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
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) {
        std::cerr << "kelvane-prefs: " << arg << " needs a value\n" << kUsage;
        return false;
      }
      *out = argv[++i];
      return true;
    };
    if (arg == "--root") {
      if (!value(&options.root)) return 2;
    } else if (arg == "--device") {
      if (!value(&options.device)) return 2;
      bool known = false;
      for (const auto& name : uikit::deviceModelNames()) known = known || name == options.device;
      if (!known) {
        std::cerr << "kelvane-prefs: unknown device \"" << options.device << "\"\n" << kUsage;
        return 2;
      }
    } else if (arg == "--script") {
      if (!value(&script)) return 2;
    } else if (arg == "--help" || arg == "-h") {
      std::cout << kUsage << prefs_host::commandHelp();
      return 0;
    } else {
      std::cerr << "kelvane-prefs: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }

  std::ifstream file;
  if (!script.empty() && script != "-") {
    file.open(script);
    if (!file) {
      std::cerr << "kelvane-prefs: cannot read " << script << "\n";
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
  } else if (script == "-") {
    status = runScript(host, "-", std::cin);
  } else {
    status = runScript(host, script, file);
  }
  host.shutDown();
  return status;
}
