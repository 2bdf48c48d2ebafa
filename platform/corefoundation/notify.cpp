// The Darwin-style notify center over the file system: posting a name touches the times of a
// file of that name in var/run/notify/ under the device root, and every process with
// observers watches that folder through one inotify descriptor, read on its main run loop.
// inotify queues the event while the poster touches the file, so a post made before the
// observer's loop looks at the descriptor is always seen; if the kernel queue overflows, every
// observer is called, since any of its names may have been among the dropped events.
//
// A poster keeps the files it posted open (read-only, so that closing them at exit is no
// post): a post is then a check that the file is still the one in the folder and one touch.
#include "platform/corefoundation/notify.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/corefoundation/cf_files.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"

struct CFNotificationCenter {};

namespace {

CFNotificationCenter gDarwinCenter;

constexpr const char* kNotifyFolder = "/var/run/notify";
// A post touches the file's times; closing a file written to counts too.
constexpr uint32_t kPostEvents = IN_ATTRIB | IN_CLOSE_WRITE;

void logLine(const std::string& text) {
  sys::log("CFNotificationCenter: " + text);
}

struct Observer {
  uint64_t id;
  const void* observer;
  CFNotificationCallback callback;
  std::string name;
  std::string folder;
};

struct State {
  // Serialises set-up and tear-down (which call into the run loop); never taken by delivery.
  std::mutex setupMutex;
  // Guards everything below; held only briefly, never across a callback or a run-loop call.
  std::mutex mutex;
  std::vector<Observer> observers;
  uint64_t nextId = 1;
  int fd = -1;
  std::map<int, std::string> watches;  // watch descriptor -> folder
  RunLoop* loop = nullptr;
  int sourceToken = 0;
};

State& state() {
  static State* s = new State;  // lives for the whole process
  return *s;
}

bool checkCenter(CFNotificationCenterRef center) {
  if (center == &gDarwinCenter) return true;
  logLine("only the Darwin notify center is supported");
  return false;
}

// The name as a file name, or empty (with one log line) when it cannot be one.
bool checkName(NSString* name, const char* what) {
  if (name && cf_files::isPlainFileName(name->str())) return true;
  logLine(std::string("refusing to ") + what + " the name \"" +
          cf_files::printable(name ? name->str() : "(null)") + "\"");
  return false;
}

// The notify folder of the current device root, created private to the user.
std::string notifyFolder() {
  std::string folder = sys::devicePath(kNotifyFolder);
  std::string why;
  if (folder.empty() || !cf_files::makePrivateDirs(folder, &why)) {
    logLine("cannot create the notify folder: " + (folder.empty() ? "no device root" : why));
    return {};
  }
  return folder;
}

struct Delivery {
  uint64_t id;
  const void* observer;
  CFNotificationCallback callback;
  std::string name;
};

// Runs on the main run loop whenever the descriptor is readable: drains every queued event,
// then calls each observer once per name posted in this batch.
void onReadable() {
  State& s = state();
  int fd;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    fd = s.fd;
  }
  if (fd < 0) return;
  bool overflow = false;
  std::vector<std::pair<int, std::string>> posted;  // (watch, name), first occurrence order
  alignas(inotify_event) char buf[16384];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      if (ev->mask & IN_Q_OVERFLOW) overflow = true;
      if ((ev->mask & kPostEvents) && ev->len > 0) {
        std::pair<int, std::string> key(ev->wd, std::string(ev->name));
        if (std::find(posted.begin(), posted.end(), key) == posted.end()) posted.push_back(key);
      }
      if (ev->mask & IN_IGNORED) {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.watches.erase(ev->wd);  // the folder went away
      }
    }
  }
  std::vector<Delivery> calls;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (overflow) {
      for (const Observer& o : s.observers) calls.push_back({o.id, o.observer, o.callback, o.name});
    } else {
      for (const auto& [wd, name] : posted) {
        auto w = s.watches.find(wd);
        if (w == s.watches.end()) continue;
        for (const Observer& o : s.observers) {
          if (o.name == name && o.folder == w->second) {
            calls.push_back({o.id, o.observer, o.callback, o.name});
          }
        }
      }
    }
  }
  for (const Delivery& d : calls) {
    {
      // An earlier callback of this batch may have removed this observer.
      std::lock_guard<std::mutex> lock(s.mutex);
      bool live = std::any_of(s.observers.begin(), s.observers.end(),
                              [&](const Observer& o) { return o.id == d.id; });
      if (!live) continue;
    }
    objc::AutoreleasePool pool;
    Ref<NSString> name = NSString::make(d.name);
    d.callback(&gDarwinCenter, const_cast<void*>(d.observer), name.get(), nullptr, nullptr);
  }
}

}  // namespace

CFNotificationCenterRef CFNotificationCenterGetDarwinNotifyCenter() {
  return &gDarwinCenter;
}

void CFNotificationCenterAddObserver(CFNotificationCenterRef center, const void* observer,
                                     CFNotificationCallback callBack, NSString* name,
                                     const void* object,
                                     CFNotificationSuspensionBehavior suspensionBehavior) {
  // Every behaviour delivers as soon as the main run loop looks, which is what coalesce
  // amounts to for an observer that is never suspended; `object` has no meaning here.
  if (!checkCenter(center) || !checkName(name, "observe")) return;
  if (!callBack) {
    logLine("no callback given for \"" + cf_files::printable(name->str()) + "\"");
    return;
  }
  State& s = state();
  std::lock_guard<std::mutex> setup(s.setupMutex);
  std::string folder = notifyFolder();
  if (folder.empty()) return;
  bool needSource = false;
  int fd;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.fd < 0) {
      s.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      if (s.fd < 0) {
        logLine(std::string("cannot watch for notifications: ") + std::strerror(errno));
        return;
      }
    }
    fd = s.fd;
    bool watched = std::any_of(s.watches.begin(), s.watches.end(),
                               [&](const auto& w) { return w.second == folder; });
    if (!watched) {
      int wd = ::inotify_add_watch(s.fd, folder.c_str(), kPostEvents | IN_ONLYDIR);
      if (wd < 0) {
        logLine("cannot watch " + folder + ": " + std::strerror(errno));
        return;
      }
      s.watches[wd] = folder;
    }
    bool duplicate = std::any_of(s.observers.begin(), s.observers.end(), [&](const Observer& o) {
      return o.observer == observer && o.callback == callBack && o.name == name->str() &&
             o.folder == folder;
    });
    if (!duplicate) s.observers.push_back({s.nextId++, observer, callBack, name->str(), folder});
    needSource = s.loop == nullptr;
  }
  if (needSource) {
    RunLoop* loop = RunLoop::main();
    int token = loop->addSource(fd, onReadable);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loop = loop;
    s.sourceToken = token;
  }
}

void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center, const void* observer) {
  if (!checkCenter(center)) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::erase_if(s.observers, [&](const Observer& o) { return o.observer == observer; });
}

namespace {

// The files this process has posted, kept open by path (a handful of names in practice).
struct PostFiles {
  static constexpr size_t kMax = 32;
  std::mutex mutex;
  std::map<std::string, int> fds;
};

PostFiles& postFiles() {
  static PostFiles* p = new PostFiles;  // lives for the whole process
  return *p;
}

// Opens the file of a name without following links and without waiting on a pipe, making the
// folder only when it is missing. Answers the descriptor of a plain file, or -1 with `why`.
int openPostFile(const std::string& path, std::string& why) {
  constexpr int kFlags = O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0 && errno == ENOENT && !notifyFolder().empty()) fd = ::open(path.c_str(), kFlags, 0600);
  if (fd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    why = "not a plain file";
    return -1;
  }
  return fd;
}

// Whether a kept descriptor still names the file in the folder (it was not removed, so an
// observer watching the folder sees the touch).
bool stillLinked(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

}  // namespace

void CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterRef center, NSString* name,
                                                     const void* object, NSDictionary* userInfo,
                                                     unsigned options) {
  // Darwin notifications carry no payload, and every post is delivered without delay.
  if (!checkCenter(center) || !checkName(name, "post")) return;
  std::string folder = sys::devicePath(kNotifyFolder);
  if (folder.empty()) return;
  std::string path = folder + "/" + name->str();
  PostFiles& files = postFiles();
  std::lock_guard<std::mutex> lock(files.mutex);
  auto it = files.fds.find(path);
  if (it != files.fds.end() && !stillLinked(it->second)) {
    ::close(it->second);
    files.fds.erase(it);
    it = files.fds.end();
  }
  std::string why;
  if (it == files.fds.end()) {
    int fd = openPostFile(path, why);
    if (fd >= 0) {
      if (files.fds.size() >= PostFiles::kMax) {
        ::close(files.fds.begin()->second);
        files.fds.erase(files.fds.begin());
      }
      it = files.fds.emplace(path, fd).first;
    }
  }
  if (it != files.fds.end()) {
    if (::futimens(it->second, nullptr) == 0) return;
    why = std::strerror(errno);
  }
  logLine("cannot post \"" + cf_files::printable(name->str()) + "\": " + why);
}

namespace notify {

void resetForTesting() {
  {
    PostFiles& files = postFiles();
    std::lock_guard<std::mutex> lock(files.mutex);
    for (const auto& [path, fd] : files.fds) ::close(fd);
    files.fds.clear();
  }
  State& s = state();
  std::lock_guard<std::mutex> setup(s.setupMutex);
  RunLoop* loop;
  int token;
  int fd;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    loop = s.loop;
    token = s.sourceToken;
    fd = s.fd;
    s.loop = nullptr;
    s.sourceToken = 0;
    s.fd = -1;
    s.watches.clear();
    s.observers.clear();
  }
  if (loop) loop->removeSource(token);
  if (fd >= 0) ::close(fd);
}

}  // namespace notify
