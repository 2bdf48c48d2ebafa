#include "platform/corefoundation/cf_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace cf_files {

namespace {
// Leaves room for ".plist.corrupt.NN", ".plist.tmp.XXXXXX" and friends within NAME_MAX (255).
constexpr size_t kMaxNameLength = 200;

std::string errnoText(int err) {
  return std::strerror(err);
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// Applies the folder rule to what lstat found at `path`.
Folder judge(const std::string& path, const struct stat& st, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error) *error = path + ": " + why;
    return Folder::Refused;
  };
  if (S_ISLNK(st.st_mode)) return refuse("is a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) return refuse("not a folder");
  if (st.st_uid != ::geteuid()) {
    return refuse("belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 0700) != 0) {
    return refuse("cannot be made private: " + errnoText(errno));
  }
  return Folder::Usable;
}

}  // namespace

bool isPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxNameLength) return false;
  for (unsigned char c : name) {
    if (c == '/' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::string printable(std::string_view name) {
  constexpr size_t kMaxShown = 120;
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == kMaxShown) {
      out += "...";
      break;
    }
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '"') {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string parentOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Folder checkPrivateFolder(const std::string& path, std::string* error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Folder::Missing;
    if (error) *error = path + ": " + errnoText(errno);
    return Folder::Refused;
  }
  return judge(path, st, error);
}

bool makePrivateDirs(const std::string& path, std::string* error) {
  if (path.empty()) {
    if (error) *error = "empty path";
    return false;
  }
  // Mostly the folder is there already: one look instead of one per component.
  switch (checkPrivateFolder(path, error)) {
    case Folder::Usable:
      return true;
    case Folder::Refused:
      return false;
    case Folder::Missing:
      break;
  }
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix == "/") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (error) {
      *error = prefix + ": " + (err == EEXIST ? std::string("not a folder") : errnoText(err));
    }
    return false;
  }
  // Another process may have made it meanwhile: the rule holds for its folder too.
  return checkPrivateFolder(path, error) == Folder::Usable;
}

std::string temporaryPrefix(const std::string& path) {
  return path + ".tmp.";
}

bool replaceFile(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode,
                 std::string* error, const Stamp& mtime, bool flush) {
  std::string tmpl = temporaryPrefix(path) + "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = "cannot create a temporary file: " + errnoText(errno);
    return false;
  }
  std::string failed;  // what went wrong first, and its errno
  int err = 0;
  auto fail = [&](const std::string& what) {
    if (!failed.empty()) return;
    err = errno;
    failed = what;
  };
  if (::fchmod(fd, mode) != 0 || !writeAll(fd, bytes.data(), bytes.size()) ||
      (flush && ::fsync(fd) != 0)) {
    fail("cannot write " + baseName(tmpl));
  } else if (mtime.set) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, mtime.time};
    if (::futimens(fd, times) != 0) fail("cannot stamp " + baseName(tmpl));
  }
  if (::close(fd) != 0) fail("cannot write " + baseName(tmpl));
  if (failed.empty() && ::rename(tmpl.c_str(), path.c_str()) != 0) fail("cannot rename into place");
  const bool ok = failed.empty();
  if (!ok && error) *error = failed + ": " + errnoText(err);
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  int dir = flush ? ::open(parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

bool installCopy(const std::string& from, const std::string& to, std::string* error) {
  int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    if (error) *error = "cannot read " + from + ": " + errnoText(errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (error) *error = "cannot read " + from + ": " + errnoText(errno);
      ::close(fd);
      return false;
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(fd);
  // The folders above are created as any install creates them; existing ones stay as they are.
  std::error_code ec;
  std::filesystem::create_directories(parentOf(to), ec);
  if (ec) {
    if (error) *error = "cannot install " + to + ": " + ec.message();
    return false;
  }
  std::string why;
  if (!replaceFile(to, bytes, st.st_mode & 07777, &why, Stamp{true, st.st_mtim}, false)) {
    if (error) *error = "cannot install " + to + ": " + why;
    return false;
  }
  return true;
}

}  // namespace cf_files
