#include "kelvaned/statefile.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/corefoundation/cf_files.h"

namespace kelvaned {
namespace {

// "CODE RATE SINCE": an operator code of digits, a rate name above 2G, seconds.
std::optional<std::pair<std::string, OperatorRecord>> parseOperator(const std::string& text) {
  std::istringstream in(text);
  std::string code, rate, since, extra;
  if (!(in >> code >> rate >> since) || (in >> extra)) return std::nullopt;
  if (code.empty() || code.size() > 6 || code.find_first_not_of("0123456789") != code.npos) {
    return std::nullopt;
  }
  OperatorRecord r;
  for (ct::Rate candidate : {ct::Rate::R3G, ct::Rate::R4G}) {
    if (rate == ct::rateName(candidate)) r.lowest = candidate;
  }
  auto [end, ec] = std::from_chars(since.data(), since.data() + since.size(), r.since);
  if (r.lowest == ct::Rate::Unknown || ec != std::errc() || end != since.data() + since.size() ||
      r.since < 0) {
    return std::nullopt;
  }
  return std::pair{code, r};
}

}  // namespace

std::string formatState(const SavedState& s) {
  std::ostringstream out;
  out << "# kelvaned: the user's own modes and what the saver owes; do not edit while it runs\n"
      << "modem " << s.modem << "\n"
      << "allowed " << s.own.allowed << "\n"
      << "preferred " << s.own.preferred << "\n"
      << "lowered " << (s.lowered ? 1 : 0) << "\n"
      << "data-off " << (s.dataOff ? 1 : 0) << "\n"
      << "connection " << s.connection << "\n";
  for (const auto& [code, record] : s.operators) {
    out << "operator " << code << " " << ct::rateName(record.lowest) << " " << record.since << "\n";
  }
  return out.str();
}

std::optional<SavedState> parseState(const std::string& text, std::string* problem) {
  std::map<std::string, std::string> values;
  OperatorRecords operators;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.compare(0, 9, "operator ") == 0) {
      if (auto record = parseOperator(line.substr(9))) operators[record->first] = record->second;
      continue;
    }
    const size_t space = line.find(' ');
    values[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
  }
  auto number = [&](const char* key, uint32_t& out) {
    auto it = values.find(key);
    if (it == values.end()) return false;
    const std::string& v = it->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    return ec == std::errc() && end == v.data() + v.size() && !v.empty();
  };
  SavedState s;
  uint32_t lowered = 0, dataOff = 0;
  const bool whole = values.count("modem") && !values["modem"].empty() &&
                     number("allowed", s.own.allowed) && number("preferred", s.own.preferred) &&
                     number("lowered", lowered) && lowered <= 1 && number("data-off", dataOff) &&
                     dataOff <= 1;
  if (!whole) {
    if (problem) *problem = "not a whole state";
    return std::nullopt;
  }
  s.modem = values["modem"];
  s.lowered = lowered == 1;
  s.dataOff = dataOff == 1;
  s.connection = values["connection"];
  s.operators = std::move(operators);
  return s;
}

StateRead readState(const std::string& path) {
  StateRead result;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec) || (ec && ec != std::errc::no_such_file_or_directory)) {
      result.outcome = StateRead::Unreadable;
      result.problem = "cannot read " + path;
    }
    return result;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (auto s = parseState(text.str(), &result.problem)) {
    result.outcome = StateRead::Read;
    result.state = *s;
  } else {
    result.outcome = StateRead::Unreadable;
  }
  return result;
}

bool writeState(const std::string& path, const SavedState& s, std::string* problem) {
  std::string error;
  const std::string text = formatState(s);
  const bool ok =
      cf_files::makePrivateDirs(cf_files::parentOf(path), &error) &&
      cf_files::replaceFile(path, std::vector<uint8_t>(text.begin(), text.end()), 0600, &error);
  if (!ok && problem) *problem = error;
  return ok;
}

}  // namespace kelvaned
