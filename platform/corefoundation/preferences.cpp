// Preferences domains: one binary property-list file per domain. Readers take the file whole
// without locking, since writers only ever replace it by rename. Writers serialise on a lock
// file beside the domain, merge into what the file holds at that moment, and replace it
// atomically.
#include "platform/corefoundation/preferences.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

#include "platform/corefoundation/cf_files.h"
#include "platform/foundation/system.h"

// The scope names live for the whole process.
NSString* const kCFPreferencesCurrentUser = NSString::make("kCFPreferencesCurrentUser").release();
NSString* const kCFPreferencesAnyUser = NSString::make("kCFPreferencesAnyUser").release();
NSString* const kCFPreferencesAnyHost = NSString::make("kCFPreferencesAnyHost").release();
NSString* const kCFPreferencesCurrentHost = NSString::make("kCFPreferencesCurrentHost").release();

namespace {

constexpr size_t kMaxFileBytes = 64u << 20;
constexpr const char* kPreferencesFolder = "/var/mobile/Library/Preferences/";

void logLine(const std::string& text) {
  sys::log("CFPreferences: " + text);
}

std::string errnoText(int err) {
  return std::strerror(err);
}

bool sameName(NSString* a, NSString* b) {
  return a == b || (a && b && a->str() == b->str());
}

// Only the current user with any host is stored; every other scope reads empty and writes
// nothing.
bool supportedScope(NSString* user, NSString* host) {
  if (sameName(user, kCFPreferencesCurrentUser) && sameName(host, kCFPreferencesAnyHost)) {
    return true;
  }
  logLine("only the current user with any host is supported (asked for " +
          cf_files::printable(user ? user->str() : "(null)") + ", " +
          cf_files::printable(host ? host->str() : "(null)") + ")");
  return false;
}

// The domain file, or empty (with one log line) for a name that cannot be a file name.
std::string checkedDomainFile(const std::string& domain) {
  std::string path = prefs::domainFile(domain);
  if (path.empty()) logLine("refusing domain name \"" + cf_files::printable(domain) + "\"");
  return path;
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

enum class ReadResult { Missing, Ok, Corrupt, Failed };

// What the last bytes read from a domain file decoded to. Readers such as a settings page read
// the domain once per row, so decoding each distinct content once keeps large domains usable;
// the bytes are compared whole, so a file changed in any way is decoded afresh. The values are
// immutable and shared by reference count.
class DecodeCache {
 public:
  static DecodeCache& shared() {
    static DecodeCache* cache = new DecodeCache;  // lives as long as the process
    return *cache;
  }

  bool find(const std::string& path, const std::vector<uint8_t>& bytes, Ref<NSDictionary>* out,
            std::string* why) {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      if (e.path != path || e.bytes != bytes) continue;
      *out = e.value;
      *why = e.why;
      return true;
    }
    return false;
  }

  void keep(const std::string& path, std::vector<uint8_t> bytes, Ref<NSDictionary> value,
            std::string why) {
    if (bytes.size() > kMaxCachedBytes) return;
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
    if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
    entries_.push_back(Entry{path, std::move(bytes), std::move(value), std::move(why)});
  }

 private:
  static constexpr size_t kMaxCachedBytes = 4u << 20;
  static constexpr size_t kMaxEntries = 16;
  struct Entry {
    std::string path;
    std::vector<uint8_t> bytes;
    Ref<NSDictionary> value;  // nullptr: does not parse, for `why`
    std::string why;
  };
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
};

// Decodes the bytes of the domain file at `path` (or takes what they decoded to before).
ReadResult decodeCached(const std::string& path, std::vector<uint8_t> bytes, Ref<NSDictionary>* out,
                        std::string* why) {
  Ref<NSDictionary> dict;
  if (!DecodeCache::shared().find(path, bytes, &dict, why)) {
    Ref<> value = plistcodec::decode(bytes, why);
    if (value && !objc::as<NSDictionary>(value.get())) *why = "the top level is not a dictionary";
    if (auto* d = objc::as<NSDictionary>(value.get())) dict = Ref<NSDictionary>(d);
    DecodeCache::shared().keep(path, std::move(bytes), dict, dict ? std::string() : *why);
  }
  if (!dict) return ReadResult::Corrupt;
  *out = std::move(dict);
  return ReadResult::Ok;
}

// Reads the whole file at `path` and decodes it. `Missing` covers an absent or empty file.
ReadResult readFile(const std::string& path, Ref<NSDictionary>* out, std::string* why) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    *why = errnoText(errno);
    return ReadResult::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *why = errnoText(errno);
    ::close(fd);
    return ReadResult::Failed;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "not a regular file";
    return ReadResult::Corrupt;
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    *why = "file too large";
    return ReadResult::Corrupt;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size) + 1);
  size_t have = 0;
  while (have < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = errnoText(errno);
      ::close(fd);
      return ReadResult::Failed;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have > kMaxFileBytes) {
    *why = "file too large";
    return ReadResult::Corrupt;
  }
  bytes.resize(have);
  if (bytes.empty()) return ReadResult::Missing;
  return decodeCached(path, std::move(bytes), out, why);
}

// Moves a file that does not parse out of the way, never over an earlier one. Answers the new
// name, or empty when it could not be moved.
std::string keepAside(const std::string& path) {
  for (int i = 0; i < 100; ++i) {
    std::string target = path + ".corrupt" + (i ? "." + std::to_string(i) : std::string());
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      return target;
    }
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return {};
    // No atomic no-replace rename here; the writer holds the domain lock, so check first.
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) == 0) return target;
    return {};
  }
  return {};
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Writes `bytes` to a temporary file beside `path`, flushes it and renames it over `path`,
// then flushes the folder so that the rename itself survives.
bool replaceFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* why) {
  std::string tmpl = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    *why = "cannot create a temporary file: " + errnoText(errno);
    return false;
  }
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
  if (!ok) *why = "cannot write " + baseName(tmpl) + ": " + errnoText(errno);
  if (::close(fd) != 0 && ok) {
    ok = false;
    *why = "cannot write " + baseName(tmpl) + ": " + errnoText(errno);
  }
  if (ok && ::rename(tmpl.c_str(), path.c_str()) != 0) {
    ok = false;
    *why = "cannot rename into place: " + errnoText(errno);
  }
  if (!ok) {
    ::unlink(tmpl.c_str());
    return false;
  }
  int dir = ::open(cf_files::parentOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

// Removes the temporary files of writes that were interrupted (a writer killed between
// creating its temporary file and renaming it). Only a writer holding the domain lock creates
// them, so while the caller holds it every one of them is a leftover. Answers how many went.
int removeLeftovers(const std::string& path) {
  const std::string folder = cf_files::parentOf(path);
  const std::string prefix = baseName(path) + ".tmp.";
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) continue;
    if (::unlinkat(::dirfd(dir), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

// Holds the exclusive lock of a domain for as long as it lives.
class DomainLock {
 public:
  explicit DomainLock(const std::string& path) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = errnoText(errno);
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = errnoText(errno);
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  ~DomainLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  DomainLock(const DomainLock&) = delete;
  DomainLock& operator=(const DomainLock&) = delete;
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

}  // namespace

namespace prefs {

std::string domainFile(const std::string& domain) {
  if (!cf_files::isPlainFileName(domain)) return {};
  return sys::devicePath(std::string(kPreferencesFolder) + domain + ".plist");
}

Ref<NSDictionary> readDomain(const std::string& domain) {
  std::string path = checkedDomainFile(domain);
  if (path.empty()) return NSDictionary::make();
  Ref<NSDictionary> dict;
  std::string why;
  switch (readFile(path, &dict, &why)) {
    case ReadResult::Ok:
      return dict;
    case ReadResult::Missing:
      break;
    case ReadResult::Corrupt:
    case ReadResult::Failed:
      // Unreadable files are an empty domain too, but say so once per read; the writer keeps
      // a file that does not parse aside before it replaces it.
      logLine(baseName(path) + " cannot be read (" + why + "); reading it as empty");
      break;
  }
  return NSDictionary::make();
}

bool writeDomain(const std::string& domain, const NSDictionary* values,
                 const std::vector<std::string>& removeKeys) {
  std::string path = checkedDomainFile(domain);
  if (path.empty()) return false;
  const std::string name = baseName(path);
  std::string why;
  if (!cf_files::makePrivateDirs(cf_files::parentOf(path), &why)) {
    logLine("cannot write " + name + ": " + why);
    return false;
  }
  DomainLock lock(path);
  if (!lock.held()) {
    logLine("cannot lock " + name + ": " + lock.error());
    return false;
  }
  if (int n = removeLeftovers(path)) {
    logLine("removed " + std::to_string(n) + " temporary file" + (n == 1 ? "" : "s") + " of " +
            name + " left by an interrupted write");
  }
  Ref<NSDictionary> current;
  switch (readFile(path, &current, &why)) {
    case ReadResult::Ok:
    case ReadResult::Missing:
      break;
    case ReadResult::Failed:
      // Replacing a file that could not be read could drop what it holds.
      logLine("cannot read " + name + " (" + why + "); not writing");
      return false;
    case ReadResult::Corrupt: {
      std::string aside = keepAside(path);
      if (aside.empty()) {
        int err = errno;
        logLine(name + " does not parse (" + why + ") and cannot be moved aside (" +
                errnoText(err) + "); not writing");
        return false;
      }
      logLine(name + " does not parse (" + why + "); kept aside as " + baseName(aside));
      break;
    }
  }
  auto merged = NSMutableDictionary::make(current ? current->entries() : NSDictionary::Map{});
  if (values) merged->addEntriesFromDictionary(values);
  for (const std::string& key : removeKeys) merged->removeObjectForKey(key);
  std::vector<uint8_t> bytes = plistcodec::encodeBinary(merged.get(), &why);
  if (bytes.empty()) {
    logLine("cannot encode " + name + ": " + why);
    return false;
  }
  // Never replace the file with one that its readers would not take.
  if (!objc::as<NSDictionary>(plistcodec::decode(bytes, &why).get())) {
    logLine("cannot encode " + name + ": the encoded list does not read back (" + why + ")");
    return false;
  }
  if (!replaceFile(path, bytes, &why)) {
    logLine("cannot write " + name + ": " + why);
    return false;
  }
  return true;
}

}  // namespace prefs

Ref<NSArray> CFPreferencesCopyKeyList(CFStringRef domain, CFStringRef user, CFStringRef host) {
  if (!domain || !supportedScope(user, host)) return nullptr;
  Ref<NSDictionary> dict = prefs::readDomain(domain->str());
  if (dict->count() == 0) return nullptr;
  return dict->allKeys();
}

Ref<NSDictionary> CFPreferencesCopyMultiple(CFArrayRef keys, CFStringRef domain, CFStringRef user,
                                            CFStringRef host) {
  if (!domain || !supportedScope(user, host)) return NSDictionary::make();
  Ref<NSDictionary> dict = prefs::readDomain(domain->str());
  if (!keys) return dict;  // no list: every key
  NSDictionary::Map picked;
  for (const Ref<>& key : keys->items()) {
    auto name = stringValue(key.get());
    if (!name) continue;
    if (id value = dict->objectForKey(*name)) picked[*name] = Ref<>(value);
  }
  return NSDictionary::make(std::move(picked));
}

void CFPreferencesSetMultiple(CFDictionaryRef keysToSet, CFArrayRef keysToRemove,
                              CFStringRef domain, CFStringRef user, CFStringRef host) {
  if (!domain) {
    logLine("no domain given; not writing");
    return;
  }
  if (!supportedScope(user, host)) return;
  std::vector<std::string> remove;
  if (keysToRemove) {
    for (const Ref<>& key : keysToRemove->items()) {
      if (auto name = stringValue(key.get())) remove.push_back(*name);
    }
  }
  prefs::writeDomain(domain->str(), keysToSet, remove);
}
