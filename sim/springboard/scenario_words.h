// The words of a scenario line and the values they hold: splitting a line into words (blanks,
// double quotes, comments), whole numbers, rates, on/off and yes/no, dates and times, time
// marks, and key=value arguments. Shared by the statement parser and the checker; not part of
// the scenario interface (scenario.h).
//
// Every function here reports a malformed word by throwing `Bad` with the message to show;
// the statement parser catches it once per line and turns it into that line's error.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/springboard/scenario.h"

namespace scn::detail {

// A problem with the line at hand; caught once per line.
struct Bad : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Words ----

struct Word {
  std::string text;
  std::vector<size_t> quoteStarts;  // positions in `text` where a quoted part began
  size_t begin = 0, end = 0;        // extent in the raw line
  bool quoted() const { return !quoteStarts.empty(); }
};

// Throws for an unterminated quoted word.
std::vector<Word> splitWords(std::string_view line);
std::string quote(const std::string& s);
// " (did you mean "X"?)" for the candidate nearest to a word that is none of them, or "".
std::string suggest(const std::string& word, std::initializer_list<const char*> candidates);

// ---- Values ----

bool digits(std::string_view s);
std::optional<long long> wholeNumber(std::string_view s, bool allowMinus);
// A whole number from 0 to INT_MAX; `what` is a key with its '=' ("count=") or a description.
int count(const std::string& value, const std::string& what);
int signedInt(const std::string& value, const std::string& what);
ct::Rate rate(const std::string& value, const char* key);
bool onOff(const std::string& value, const std::string& what);
bool onOffKey(const std::string& value, const std::string& key);
bool yesNo(const std::string& value, const std::string& key);
std::vector<std::string> splitCommas(const std::string& s);
// "YYYY-MM-DDTHH:MM[:SS]"; `what` names the statement in the message.
LocalTime dateTime(const std::string& s, const std::string& what);
// A word that starts with '+' or '@'.
TimeMark parseMark(const std::string& word);

// ---- Arguments ----

struct KeyValue {
  std::string value;
  bool quoted = false;
};

// Where a key=value word splits: its first '=' before any quoted part (npos when none).
size_t unquotedEquals(const Word& w);
// The key=value words from `from` on, each key at most once and among `allowed`.
std::map<std::string, KeyValue> keyValues(const std::vector<Word>& words, size_t from,
                                          const std::string& command,
                                          std::initializer_list<const char*> allowed);
void noArguments(const std::vector<Word>& w, size_t from, const std::string& command);
const std::string& oneWord(const std::vector<Word>& w, size_t from, const std::string& command,
                           const char* what);

}  // namespace scn::detail
