#include "kelvaned/statefile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace kelvaned {

std::string formatState(const SavedState& s) {
  std::ostringstream out;
  out << "# kelvaned: the user's own modes and what the saver owes; do not edit while it runs\n"
      << "modem " << s.modem << "\n"
      << "allowed " << s.own.allowed << "\n"
      << "preferred " << s.own.preferred << "\n"
      << "lowered " << (s.lowered ? 1 : 0) << "\n"
      << "data-off " << (s.dataOff ? 1 : 0) << "\n"
      << "connection " << s.connection << "\n";
  return out.str();
}

std::optional<SavedState> parseState(const std::string& text, std::string* problem) {
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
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
  return s;
}

std::optional<SavedState> readState(const std::string& path, std::string* problem) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (problem) *problem = "none yet";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parseState(text.str(), problem);
}

bool writeState(const std::string& path, const SavedState& s, std::string* problem) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  const std::string temp = path + ".new";
  const std::string text = formatState(s);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    if (problem) *problem = std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

}  // namespace kelvaned
