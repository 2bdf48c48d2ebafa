/*
 * Gives a CLI11 app the tool's own help text and takes the arguments through three passes. parse
 * first scans the raw argv for options left without a value, then lets CLI11 parse, then judges
 * what CLI11 did not recognise. That last pass relies on describe having allowed extras, so
 * describe comes first. Errors go through usageError, which prints them and gives status 2.
 */
#include "sim/tool/options.h"

#include <cstdio>

#include "sim/tool/suggest.h"
#include "sim/tool/version.h"

namespace tool {
namespace {

// The usage lines are the tool's own (CLI11 would write one line of its own making).
class Formatter : public CLI::Formatter {
 public:
  explicit Formatter(Help help) : help_(std::move(help)) {}
  std::string make_usage(const CLI::App*, std::string) const override {
    // A missing final newline is supplied, so the usage texts "x" and "x\n" both come out as
    // "x\n\n".
    return help_.usage + (help_.usage.empty() || help_.usage.back() == '\n' ? "" : "\n") + "\n" +
           help_.about + (help_.about.empty() ? "" : "\n");
  }
  std::string make_description(const CLI::App*) const override { return ""; }

 private:
  Help help_;
};

// The long names of the app's options, without their dashes.
std::vector<std::string> optionNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* o : app.get_options()) {
    for (const std::string& n : o->get_lnames()) names.push_back(n);
  }
  return names;
}

// An option that takes a value, by its "--name".
const CLI::Option* valueOption(CLI::App& app, const std::string& name) {
  if (name.size() < 3 || name.compare(0, 2, "--") != 0) return nullptr;
  const CLI::Option* o = app.get_option_no_throw(name);
  // Flags expect no items and so give null here, as positionals and unknown names do.
  return o && !o->get_positional() && o->get_items_expected_min() > 0 ? o : nullptr;
}

}  // namespace

void describe(CLI::App& app, const Help& help) {
  app.name(help.name);
  app.formatter(std::make_shared<Formatter>(help));
  app.footer(help.after);
  app.set_version_flag("--version", help.name + " " + kVersion, "print the version and exit");
  app.set_help_flag("-h,--help", "print this help and exit");
  app.allow_extras();  // reported by parse, in the tool's words
  app.get_formatter()->column_width(18);
}

int usageError(const CLI::App& app, const std::string& text) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", app.get_name().c_str(),
               text.c_str(), app.get_name().c_str());
  return 2;
}

std::optional<int> parse(CLI::App& app, int argc, char** argv) {
  // A value the option never got: "--root" last, "--root=", or "--root --trace".
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    const size_t eq = arg.find('=');
    // For "--root=x" eq is 6 and the name is "--root"; without "=" eq is npos and substr takes the
    // whole argument.
    const CLI::Option* o = valueOption(app, arg.substr(0, eq));
    if (!o) continue;
    const std::string needs = arg.substr(0, eq) + " needs a value (" + o->get_type_name() + ")";
    if (eq != std::string::npos) {
      if (eq + 1 == arg.size()) return usageError(app, needs);
      continue;
    }
    if (i + 1 >= argc) return usageError(app, needs);
    const std::string next = argv[i + 1];
    // A lone "-" is accepted as a value, while "-5" is refused and has to be written as
    // "--name=-5".
    if (next.size() > 1 && next[0] == '-') {
      return usageError(app, needs + ", found " + next + " (write " + arg + "=" + next +
                                 " for a value that starts with -)");
    }
    ++i;
  }
  // Done here and not in describe, because the options are added between the two calls.
  for (CLI::Option* o : app.get_options()) {
    if (!o->get_positional()) o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return 0;
  } catch (const CLI::CallForVersion& v) {
    std::printf("%s\n", v.what());
    return 0;
  } catch (const CLI::ConversionError& e) {
    return usageError(app, std::string(e.what()) + " (a switch takes no value)");
  } catch (const CLI::ParseError& e) {
    // The handlers above catch types derived from ParseError, so this one has to stay last.
    return usageError(app, e.what());
  }
  bool afterDashes = false;
  for (const std::string& r : app.remaining()) {
    if (r == "--" && !afterDashes) {
      afterDashes = true;
      continue;
    }
    // After a "--", a leftover such as "-x" is an unexpected argument, not an unknown option.
    if (r.size() > 1 && r[0] == '-' && !afterDashes) {
      const std::string name = r.substr(0, r.find('='));
      const size_t letters = name.find_first_not_of('-');
      // "--trce=1" is looked up as "trce"; a word of dashes alone gives an empty string, for which
      // nothing is suggested.
      const std::string bare = letters == std::string::npos ? "" : name.substr(letters);
      return usageError(app, "unknown option " + r + didYouMean(bare, optionNames(app), "--"));
    }
    return usageError(app, "unexpected argument " + r);
  }
  return std::nullopt;
}

}  // namespace tool
