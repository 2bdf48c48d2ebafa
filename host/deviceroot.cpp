#include "host/deviceroot.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/corefoundation/cf_files.h"

namespace fs = std::filesystem;

namespace host {

std::string makeTemporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kelvane-sim.XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return {};
  return buf.data();
}

bool installStage(const std::string& stage, const std::string& root, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(stage, ec)) {
    if (error) *error = "no stage at " + stage;
    return false;
  }
  fs::create_directories(root, ec);
  for (auto it = fs::recursive_directory_iterator(stage, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path& from = it->path();
    const fs::path to = fs::path(root) / fs::relative(from, stage);
    if (it->is_directory()) {
      fs::create_directories(to, ec);
      ec.clear();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::error_code e2;
    if (fs::exists(to, e2) && fs::file_size(to, e2) == fs::file_size(from, e2) &&
        fs::last_write_time(to, e2) >= fs::last_write_time(from, e2)) {
      continue;  // up to date
    }
    // A copy of a name of its own beside the target, renamed over it: a process using the old
    // file keeps it, a process starting meanwhile finds the old file or the new one, whole,
    // and any number of hosts may install into the same root at once.
    if (!cf_files::installCopy(from.string(), to.string(), error)) return false;
  }
  if (ec) {
    if (error) *error = "cannot read the stage " + stage + ": " + ec.message();
    return false;
  }
  return true;
}

void removeTree(const std::string& root) {
  std::error_code ec;
  if (!root.empty()) fs::remove_all(root, ec);
}

}  // namespace host
