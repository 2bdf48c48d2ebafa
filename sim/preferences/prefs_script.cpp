#include "sim/preferences/prefs_script.h"

#include <cerrno>
#include <cstdlib>
#include <set>

#include "sim/tool/suggest.h"

namespace prefs_host {

namespace {

struct Shape {
  const char* name;
  size_t minWords;
  size_t maxWords;
  size_t numbers;  // how many leading words must be numbers
};

constexpr Shape kShapes[] = {
    {"show", 0, 1, 0},   {"tap", 2, 2, 2},     {"toggle", 2, 2, 2}, {"turn", 2, 2, 2},
    {"done", 0, 0, 0},   {"dismiss", 0, 0, 0}, {"rotate", 0, 0, 0}, {"button", 0, 0, 0},
    {"delete", 2, 2, 2}, {"back", 0, 0, 0},    {"help", 0, 0, 0},   {"quit", 0, 0, 0},
    {"clear", 0, 0, 0},
};

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const Shape& s : kShapes) names.emplace_back(s.name);
  names.emplace_back("expect");
  return names;
}

const std::set<std::string> kRowKeys = {"caption", "value",  "accessory", "selected",
                                        "tag",     "switch", "delete"};

bool checkExpect(Command& c, std::string* error) {
  auto need = [&](size_t n, const char* form) {
    if (c.words.size() == n) return true;
    *error = std::string("expected `expect ") + form + "`";
    return false;
  };
  auto number = [&](size_t i) {
    if (parseNumber(c.words[i])) return true;
    *error = "expected a number, found \"" + c.words[i] + "\"";
    return false;
  };
  if (c.words.empty()) {
    *error = "expect what? (title, sections, rows, row, button, picker, wheel, stored, absent)";
    return false;
  }
  const std::string& what = c.words[0];
  if (what == "title") return need(2, "title TEXT");
  if (what == "button") return need(2, "button TEXT|none");
  if (what == "sections") return need(2, "sections N") && number(1);
  if (what == "rows") return need(3, "rows S N") && number(1) && number(2);
  if (what == "wheel") return need(3, "wheel W ROW") && number(1) && number(2);
  if (what == "stored") return need(3, "stored KEY VALUE");
  if (what == "absent") return need(2, "absent KEY");
  if (what == "picker") {
    if (!need(2, "picker open|closed")) return false;
    if (c.words[1] == "open" || c.words[1] == "closed") return true;
    *error = "expected `open` or `closed`, found \"" + c.words[1] + "\"";
    return false;
  }
  if (what == "row") {
    if (c.words.size() < 3) {
      *error = "expected `expect row S R [key=value]...`";
      return false;
    }
    if (!number(1) || !number(2)) return false;
    for (size_t i = 3; i < c.words.size(); ++i) {
      const std::string& w = c.words[i];
      size_t eq = w.find('=');
      std::string key = eq == std::string::npos ? w : w.substr(0, eq);
      if (eq == std::string::npos || !kRowKeys.count(key)) {
        *error = "unknown row attribute \"" + w +
                 "\" (caption=, value=, accessory=, selected=, tag=, switch=, delete=)" +
                 tool::didYouMean(key, {kRowKeys.begin(), kRowKeys.end()});
        return false;
      }
      std::string value = w.substr(eq + 1);
      if (c.options.count(key)) {
        *error = key + "= is given twice";
        return false;
      }
      auto oneOf = [&](std::initializer_list<const char*> allowed) {
        for (const char* a : allowed) {
          if (value == a) return true;
        }
        *error = "\"" + value + "\" is not a value of " + key + "=";
        return false;
      };
      if (key == "accessory" && !oneOf({"none", "checkmark", "disclosure", "detail"})) return false;
      if ((key == "selected" || key == "delete") && !oneOf({"yes", "no"})) return false;
      if (key == "switch" && !oneOf({"on", "off"})) return false;
      if (key == "tag" && !parseNumber(value)) {
        *error = "tag= needs a number, found \"" + value + "\"";
        return false;
      }
      c.options[key] = value;
    }
    return true;
  }
  *error = "unknown expectation \"" + what + "\"" +
           tool::didYouMean(what, {"title", "sections", "rows", "row", "button", "picker", "wheel",
                                   "stored", "absent"});
  return false;
}

}  // namespace

std::optional<std::vector<std::string>> splitWords(const std::string& line, std::string* error) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char ch = line[i];
    if (quoted) {
      if (ch == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
        word += line[++i];
      } else if (ch == '"') {
        quoted = false;
      } else {
        word += ch;
      }
      continue;
    }
    if (ch == '#') break;
    if (ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n') {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (ch == '"') {
      quoted = true;
    } else {
      word += ch;
    }
  }
  if (quoted) {
    if (error) *error = "a double quote is not closed";
    return std::nullopt;
  }
  if (inWord) words.push_back(word);
  return words;
}

std::optional<long> parseNumber(const std::string& word) {
  if (word.empty()) return std::nullopt;
  size_t start = word[0] == '-' ? 1 : 0;
  if (start == word.size() || word.size() - start > 9) return std::nullopt;
  for (size_t i = start; i < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9') return std::nullopt;
  }
  return std::strtol(word.c_str(), nullptr, 10);
}

std::optional<Command> parseLine(const std::string& line, int number, std::string* error) {
  error->clear();
  auto words = splitWords(line, error);
  if (!words) return std::nullopt;
  if (words->empty()) return std::nullopt;
  Command c;
  c.line = number;
  c.name = (*words)[0];
  c.words.assign(words->begin() + 1, words->end());
  size_t hash = std::string::npos;
  {
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\\' && quoted) {
        ++i;
      } else if (line[i] == '"') {
        quoted = !quoted;
      } else if (line[i] == '#' && !quoted) {
        hash = i;
        break;
      }
    }
  }
  c.text = line.substr(0, hash);
  while (!c.text.empty() &&
         (c.text.back() == ' ' || c.text.back() == '\t' || c.text.back() == '\r')) {
    c.text.pop_back();
  }
  while (!c.text.empty() && (c.text.front() == ' ' || c.text.front() == '\t')) c.text.erase(0, 1);
  if (c.name == "expect") {
    if (!checkExpect(c, error)) return std::nullopt;
    return c;
  }
  if (c.name == "show" && !c.words.empty() && c.words[0] != "--full") {
    *error = "`show` takes nothing or --full, not \"" + c.words[0] + "\"";
    return std::nullopt;
  }
  for (const Shape& s : kShapes) {
    if (c.name != s.name) continue;
    if (c.name == "show") return c;
    if (c.words.size() < s.minWords || c.words.size() > s.maxWords) {
      *error =
          "`" + c.name + "` takes " +
          (s.maxWords == 0 ? std::string("no arguments") : std::to_string(s.maxWords) + " numbers");
      return std::nullopt;
    }
    for (size_t i = 0; i < s.numbers; ++i) {
      if (!parseNumber(c.words[i])) {
        *error = "expected a number, found \"" + c.words[i] + "\"";
        return std::nullopt;
      }
    }
    return c;
  }
  *error = "unknown command \"" + c.name + "\"" + tool::didYouMean(c.name, commandNames()) +
           " (try `help`)";
  return std::nullopt;
}

const char* commandHelp() {
  return "commands:\n"
         "  show                 print the page: title, button, rows (S.R), open picker\n"
         "  show --full          print every attribute of every row, as the expectations read\n"
         "  clear                clear the screen and print the page\n"
         "  tap S R              tap row R of section S\n"
         "  toggle S R           flip the switch of that row\n"
         "  turn W ROW           turn wheel W of the open picker until it settles on ROW\n"
         "  done                 press Done above the picker (phone)\n"
         "  dismiss              close the picker's popover (tablet)\n"
         "  rotate               turn the device between portrait and landscape\n"
         "  button               press the navigation bar's right button\n"
         "  delete S R           delete with that row's delete control\n"
         "  back                 go back one page\n"
         "  quit                 stop\n"
         "expectations (for scripts):\n"
         "  expect title TEXT | sections N | rows S N | button TEXT|none\n"
         "  expect row S R [caption=TEXT] [value=TEXT] "
         "[accessory=none|checkmark|disclosure|detail]\n"
         "                 [selected=yes|no] [tag=N] [switch=on|off] [delete=yes|no]\n"
         "  expect picker open|closed | wheel W ROW\n"
         "  expect stored KEY VALUE | absent KEY     (the preferences domain)\n";
}

}  // namespace prefs_host
