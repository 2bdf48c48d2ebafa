// What the saver makes of the settings a scenario stores: warnings for `prefs` keys it does not
// read or values of a type it does not take, and for `schedule add` times and day tokens it
// cannot read. The values are stored all the same, so that a scenario can store anything.
#include <cctype>

#include "common/keys.h"
#include "common/settings.h"
#include "sim/springboard/scenario.h"
#include "sim/tool/suggest.h"

namespace scn {
namespace {

using kelvane::KeyType;

std::string lowered(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> keyNames() {
  std::vector<std::string> names;
  for (const kelvane::Setting& s : kelvane::kSettings) names.emplace_back(s.key);
  return names;
}

std::string described(const PrefValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* n = std::get_if<long long>(&v)) return std::to_string(*n);
  return "the text \"" + std::get<std::string>(v) + "\"";
}

std::optional<std::string> typeWarning(const std::string& key, KeyType type, const PrefValue& v) {
  const std::string is = "prefs: " + key + " ";
  switch (type) {
    case KeyType::Switch:
      if (std::holds_alternative<bool>(v)) return std::nullopt;
      return is + "takes true or false, not " + described(v);
    case KeyType::Seconds:
      if (std::holds_alternative<long long>(v)) return std::nullopt;
      return is + "takes a whole number of seconds, not " + described(v);
    case KeyType::RateCode: {
      const auto* n = std::get_if<long long>(&v);
      if (!n) return is + "takes a rate code (0, 2, 3 or 4), not " + described(v);
      if (kelvane::isRateCode(*n)) return std::nullopt;
      return is + std::to_string(*n) + " is not a rate code (0, 2, 3 or 4); the saver ignores it";
    }
    case KeyType::Records:
      return is + "holds schedule records, which prefs cannot store; use schedule add";
  }
  return std::nullopt;
}

std::optional<std::string> prefsWarning(const std::string& key, const PrefValue& v) {
  const std::string prefix = kelvane::kAppKeyPrefix;
  if (key == prefix) {
    return "prefs: the key \"" + key + "\" names no application (" + prefix + "BUNDLE-ID)";
  }
  if (const kelvane::Setting* s = kelvane::settingOf(key)) return typeWarning(key, s->type, v);
  std::string suggestion;
  if (lowered(key).compare(0, prefix.size(), lowered(prefix)) == 0 && key.size() > prefix.size()) {
    suggestion = " (did you mean \"" + prefix + key.substr(prefix.size()) + "\"?)";
  } else {
    suggestion = tool::didYouMean(key, keyNames());
  }
  return "prefs: unknown key \"" + key + "\"" + suggestion;
}

bool timeOfDay(const std::string& s) {
  auto digit = [&](size_t i) { return s[i] >= '0' && s[i] <= '9'; };
  if (s.size() != 5 || s[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
    return false;
  }
  return (s[0] - '0') * 10 + (s[1] - '0') < 24 && s[3] < '6';
}

// The day tokens a word most likely means: the longest token that begins it ("Mon", "Thu",
// "sat"), else those it begins ("S", "T"), else the nearest.
std::string dayTokenSuggestion(const std::string& word) {
  const std::string w = lowered(word);
  std::string best;
  std::vector<std::string> longer;
  for (const char* token : kelvane::kDayTokens) {
    const std::string t = lowered(token);
    if (w.compare(0, t.size(), t) == 0 && t.size() > best.size()) best = token;
    if (!w.empty() && t.size() > w.size() && t.compare(0, w.size(), w) == 0) {
      longer.emplace_back(token);
    }
  }
  if (!best.empty()) return " (did you mean \"" + best + "\"?)";
  if (!longer.empty()) return tool::didYouMean(word, longer);
  return tool::didYouMean(word, {kelvane::kDayTokens.begin(), kelvane::kDayTokens.end()});
}

}  // namespace

std::vector<std::string> settingsWarnings(const Action& action) {
  std::vector<std::string> out;
  if (auto* p = std::get_if<Prefs>(&action)) {
    for (const auto& [key, value] : p->values) {
      if (auto w = prefsWarning(key, value)) out.push_back(*w);
    }
  }
  if (auto* a = std::get_if<ScheduleAdd>(&action)) {
    for (const auto& [name, time] : {std::pair{"on", &a->on}, std::pair{"off", &a->off}}) {
      if (*time && !timeOfDay(**time)) {
        out.push_back(std::string("schedule add: ") + name + "=" + **time +
                      " is not a time of day HH:MM, as in 07:05");
      }
    }
    for (const std::string& token : a->days.value_or(std::vector<std::string>{})) {
      if (kelvane::weekdayOfToken(token)) continue;
      out.push_back("schedule add: \"" + token + "\" is not a day token" +
                    dayTokenSuggestion(token) + "; the tokens are Su, M, Tu, W, Th, F, Sa");
    }
  }
  return out;
}

}  // namespace scn
