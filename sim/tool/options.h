// The command line of a tool: one CLI11 app per tool, with the conventions both follow.
//
//   CLI::App app;
//   tool::describe(app, {.name = "kelvane-sim", .usage = ..., .about = ..., .after = ...});
//   app.add_flag("--trace", args.trace, "show the trace texts");   // one line per option
//   if (auto status = tool::parse(app, argc, argv)) return *status;
//
// Values come as `--option=value` or `--option value`; a value that is missing, or that looks
// like another option, is an error. An option given twice takes the last value. `--help` and
// `--version` print to standard output and end with status 0; an error in the arguments is
// reported on standard error as "NAME: TEXT" with a pointer to --help, and ends with status 2.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>

namespace tool {

struct Help {
  std::string name;   // the command, as in "kelvane-sim"
  std::string usage;  // the usage lines, each starting with the command's name
  std::string about;  // one or two sentences under them
  std::string after;  // text after the options: the exit statuses, the manual pages
};

// Sets up the app's help text and --version (from the project's version).
void describe(CLI::App& app, const Help& help);

// Parses the arguments. nullopt when the command goes on; else the status to exit with.
std::optional<int> parse(CLI::App& app, int argc, char** argv);

// Reports an error in the arguments found after parsing (as parse does) and answers 2.
int usageError(const CLI::App& app, const std::string& text);

}  // namespace tool
