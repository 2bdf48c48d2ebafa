// Helpers shared by the tests and the benchmarks: a temporary folder that goes, with
// everything in it, when its object goes.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace support {

// A new empty folder PREFIX-XXXXXX in `base` when `base` names a folder, else in the
// temporary folder ($TMPDIR, else /tmp). The destructor removes it with everything in it.
// Throws std::runtime_error when no folder can be made. Each object is used by one thread.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelvane-test", const char* base = nullptr) {
    std::error_code ec;
    std::filesystem::path folder = base && *base && std::filesystem::is_directory(base, ec)
                                       ? std::filesystem::path(base)
                                       : std::filesystem::temp_directory_path();
    std::string tmpl = (folder / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) {
      throw std::runtime_error("cannot make a folder like " + tmpl + ": " + std::strerror(errno));
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace support
