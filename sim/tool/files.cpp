/*
 * Turns a path or "-" into a readable descriptor and drains it into a string, leaving standard
 * input open throughout.
 */
#include "sim/tool/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tool {

int openFile(const std::string& path, std::string& why) {
  int fd = path == "-" ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st {};
  // Opening a directory read-only succeeds, so it is caught here. st starts zeroed, so a failed
  // fstat reports errno instead.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "it is a directory" : std::strerror(errno);
    if (fd != STDIN_FILENO) ::close(fd);
    return -1;
  }
  return fd;
}

bool readFile(const std::string& path, std::string& text, std::string& why) {
  int fd = openFile(path, why);
  if (fd < 0) return false;
  text.clear();
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // On failure text keeps what was read before the error.
    if (n < 0) {
      why = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  if (fd != STDIN_FILENO) ::close(fd);
  return ok;
}

}  // namespace tool
