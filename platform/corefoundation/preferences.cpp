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

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/corefoundation/cf_files.h"
#include "platform/foundation/system.h"

// The scope names live for the whole process.
NSString* const kCFPreferencesCurrentUser = NSString::make("kCFPreferencesCurrentUser").release();
NSString* const kCFPreferencesAnyUser = NSString::make("kCFPreferencesAnyUser").release();
NSString* const kCFPreferencesAnyHost = NSString::make("kCFPreferencesAnyHost").release();
NSString* const kCFPreferencesCurrentHost = NSString::make("kCFPreferencesCurrentHost").release();

namespace {

// A file is read whole, up to what the codec takes.
constexpr size_t kMaxFileBytes = plistcodec::kMaxInputBytes;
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

// How many later copies of damaged files are kept beside the first one.
constexpr int kNewestCopiesKept = 9;

// The number N of a "NAME.corrupt.N" entry, or 0 when `entry` is not one.
long copyNumber(std::string_view entry, std::string_view stem) {
  if (entry.size() <= stem.size() || entry.substr(0, stem.size()) != stem) return 0;
  std::string_view digits = entry.substr(stem.size());
  if (digits.empty() || digits.size() > 9 || digits[0] == '0') return 0;
  long n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// Renames `from` to `to` unless `to` exists. The writer holds the domain lock, so where the
// system has no atomic no-replace rename a look first is enough.
bool renameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Moves a file that does not parse out of the way, never over an earlier copy. The first copy
// (NAME.corrupt, often the user's real settings) is kept for good; later ones are numbered
// NAME.corrupt.N upwards, and only the newest nine of them are kept. Answers the new name, or
// empty (errno set) when the file could not be moved.
std::string keepAside(const std::string& path) {
  const std::string first = path + ".corrupt";
  if (renameNoReplace(path, first)) return first;
  if (errno != EEXIST) return {};
  const std::string stem = cf_files::baseName(first) + ".";
  std::vector<long> numbers;
  if (DIR* dir = ::opendir(cf_files::parentOf(path).c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (long n = copyNumber(e->d_name, stem)) numbers.push_back(n);
    }
    ::closedir(dir);
  }
  std::sort(numbers.begin(), numbers.end());
  long next = numbers.empty() ? 1 : numbers.back() + 1;
  std::string target;
  for (;; ++next) {
    target = first + "." + std::to_string(next);
    if (renameNoReplace(path, target)) break;
    if (errno != EEXIST) return {};
  }
  numbers.push_back(next);
  // The oldest numbered copies beyond the newest nine go.
  for (size_t i = 0; i + kNewestCopiesKept < numbers.size(); ++i) {
    ::unlink((first + "." + std::to_string(numbers[i])).c_str());
  }
  return target;
}

// Removes the temporary files of writes that were interrupted (a writer killed between
// creating its temporary file and renaming it). Only a writer holding the domain lock creates
// them, so while the caller holds it every one of them is a leftover. Answers how many went.
int removeLeftovers(const std::string& path) {
  const std::string folder = cf_files::parentOf(path);
  const std::string prefix = cf_files::baseName(cf_files::temporaryPrefix(path));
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

// How long a writer waits for another writer's lock before its write fails.
std::atomic<double> gLockTimeout{5.0};

// Holds the exclusive lock of a domain for as long as it lives. A writer stopped while it
// holds the lock (a stopped process, a debugger) must not block every other writer for good:
// the lock is waited for a bounded time, looking again at growing intervals.
class DomainLock {
 public:
  explicit DomainLock(const std::string& path) {
    const std::string name = cf_files::baseName(path);
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      error_ = "cannot lock " + name + ": " + errnoText(errno);
      return;
    }
    const double timeout = gLockTimeout.load();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    auto pause = std::chrono::microseconds(50);
    for (;;) {
      if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        error_ = "cannot lock " + name + ": " + errnoText(errno);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeout);
        error_ = "cannot write " + name + ": another writer has held its lock for " + seconds +
                 " s; nothing was written (try again)";
        break;
      }
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(2000));
    }
    ::close(fd_);
    fd_ = -1;
  }
  ~DomainLock() {
    if (fd_ >= 0) ::close(fd_);  // closing drops the lock
  }
  DomainLock(const DomainLock&) = delete;
  DomainLock& operator=(const DomainLock&) = delete;
  bool held() const { return fd_ >= 0; }
  // The whole log line when the lock could not be taken.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// Who hears of writes that failed, besides the log.
std::mutex gFailureMutex;
std::function<void(const std::string&)> gFailureSink;

// Logs why a write failed and tells the failure sink.
void writeFailed(const std::string& text) {
  logLine(text);
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lock(gFailureMutex);
    sink = gFailureSink;
  }
  if (sink) sink(text);
}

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
      logLine(cf_files::baseName(path) + " cannot be read (" + why + "); reading it as empty");
      break;
  }
  return NSDictionary::make();
}

Update updateDomain(const std::string& domain,
                    const std::function<bool(NSMutableDictionary*)>& change) {
  std::string path = checkedDomainFile(domain);
  if (path.empty()) return Update::Failed;
  const std::string name = cf_files::baseName(path);
  std::string why;
  if (!cf_files::makePrivateDirs(cf_files::parentOf(path), &why)) {
    writeFailed("cannot write " + name + ": " + why);
    return Update::Failed;
  }
  DomainLock lock(path);
  if (!lock.held()) {
    writeFailed(lock.error());
    return Update::Failed;
  }
  if (int n = removeLeftovers(path)) {
    logLine("removed " + std::to_string(n) + " temporary file" + (n == 1 ? "" : "s") + " of " +
            name + " left by an interrupted write");
  }
  Ref<NSDictionary> current;
  bool damaged = false;  // the file does not parse, for `damage`
  std::string damage;
  switch (readFile(path, &current, &why)) {
    case ReadResult::Ok:
    case ReadResult::Missing:
      break;
    case ReadResult::Failed:
      // Replacing a file that could not be read could drop what it holds.
      writeFailed("cannot read " + name + " (" + why + "); not writing");
      return Update::Failed;
    case ReadResult::Corrupt:
      damaged = true;
      damage = why;
      break;
  }
  auto values = NSMutableDictionary::make(current ? current->entries() : NSDictionary::Map{});
  if (!change(values.get())) return Update::Unchanged;
  std::vector<uint8_t> bytes = plistcodec::encodeBinary(values.get(), &why);
  if (bytes.empty()) {
    writeFailed("cannot encode " + name + ": " + why);
    return Update::Failed;
  }
  // Never replace the file with one that its readers would not take.
  if (!objc::as<NSDictionary>(plistcodec::decode(bytes, &why).get())) {
    writeFailed("cannot encode " + name + ": the encoded list does not read back (" + why + ")");
    return Update::Failed;
  }
  // A file that does not parse is kept aside only once its replacement is ready.
  if (damaged) {
    std::string aside = keepAside(path);
    if (aside.empty()) {
      int err = errno;
      writeFailed(name + " does not parse (" + damage + ") and cannot be moved aside (" +
                  errnoText(err) + "); not writing");
      return Update::Failed;
    }
    logLine(name + " does not parse (" + damage + "); kept aside as " + cf_files::baseName(aside));
  }
  if (!cf_files::replaceFile(path, bytes, 0600, &why)) {
    writeFailed("cannot write " + name + ": " + why);
    return Update::Failed;
  }
  return Update::Written;
}

bool writeDomain(const std::string& domain, const NSDictionary* values,
                 const std::vector<NSDictionary::Key>& removeKeys) {
  Update done = updateDomain(domain, [&](NSMutableDictionary* d) {
    if (values) d->addEntriesFromDictionary(values);
    for (const NSDictionary::Key& key : removeKeys) d->removeObjectForKey(key);
    return true;
  });
  return done == Update::Written;
}

void setFailureSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(gFailureMutex);
  gFailureSink = std::move(sink);
}

void setLockTimeoutForTesting(double seconds) {
  gLockTimeout.store(seconds);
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
    auto* name = objc::as<NSString>(key.get());
    if (!name) continue;
    NSDictionary::Key stored(name->str(), name->storage());
    if (id value = dict->objectForStoredKey(stored)) picked.insert_or_assign(stored, Ref<>(value));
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
  std::vector<NSDictionary::Key> remove;
  if (keysToRemove) {
    for (const Ref<>& key : keysToRemove->items()) {
      if (auto* name = objc::as<NSString>(key.get()))
        remove.emplace_back(name->str(), name->storage());
    }
  }
  prefs::writeDomain(domain->str(), keysToSet, remove);
}
