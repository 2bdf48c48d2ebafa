// The command language of kelvane-prefs: one command per line, words separated by blanks,
// double-quoted words may hold blanks (\" and \\ inside them), `#` starts a comment outside
// quotes. Every line is checked before anything runs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace prefs_host {

struct Command {
  std::string name;                            // "show", "tap", ..., "expect"
  std::vector<std::string> words;              // the words after the name
  std::map<std::string, std::string> options;  // key=value words of `expect row`
  std::string text;                            // the line as written, without comment
  int line = 0;
};

// Splits a line into words; nullopt (with `error`) for an unterminated quote.
std::optional<std::vector<std::string>> splitWords(const std::string& line, std::string* error);

// Parses one line: nullopt for a blank or comment line; `error` set for a malformed one.
std::optional<Command> parseLine(const std::string& line, int number, std::string* error);

// A whole number with an optional minus sign.
std::optional<long> parseNumber(const std::string& word);

// The text of the commands, for `help` and usage messages.
const char* commandHelp();

}  // namespace prefs_host
