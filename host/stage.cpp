#include "host/stage.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace host {

std::string defaultStage() {
  if (const char* env = std::getenv("KELVANE_STAGE"); env && *env) return env;
  std::error_code ec;
  // The kernel's name of the program file, with every symbolic link resolved.
  const fs::path folder = fs::read_symlink("/proc/self/exe", ec).parent_path();
  if (ec) return {};
  const fs::path installed = (folder / KELVANE_STAGE_FROM_BINDIR).lexically_normal();
  if (fs::is_directory(installed, ec)) return installed.string();
  const fs::path built = (folder / KELVANE_BUILD_STAGE_FROM_BINDIR).lexically_normal();
  if (fs::is_directory(built, ec)) return built.string();
  return installed.string();
}

std::string defaultUserRoot() {
  if (const char* env = std::getenv("KELVANE_ROOT"); env && *env) return env;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::string(xdg) + "/kelvane/device";
  }
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/tmp") + "/.local/share/kelvane/device";
}

}  // namespace host
