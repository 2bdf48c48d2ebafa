// The Darwin-style notify center over Unix datagram sockets: every process with observers
// binds one socket in var/run/notify/ under the device root (a folder private to the user)
// and reads it on its main run loop; a post sends the name to every socket in that folder.
//
// A poster keeps one connected socket per observing process and looks at the folder again
// only when it changed (an inotify watch on the folder tells), so a post is one read of the
// watch and one send per observing process, with the wake-up cost of a pipe. The datagram is
// queued before the send returns, so a post made before the observer's loop looks at its
// socket is always seen.
//
// An observer watches its socket's folder too: when the socket is taken away (removed, or the
// folder removed or renamed), its main run loop binds a new one at the folder's path, making
// the folder again if need be, and logs one line. What was posted meanwhile reached nobody.
//
// When an observer's queue is full the kernel refuses the datagram. The observer then finds
// at least a full queue in one read and calls every observer of the folder, since the refused
// name may have been any of them: a post is never lost, only merged.
#include "platform/corefoundation/notify.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/corefoundation/cf_files.h"
#include "platform/foundation/mainthread.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"

struct CFNotificationCenter {};

namespace {

CFNotificationCenter gDarwinCenter;

constexpr const char* kNotifyFolder = "/var/run/notify";

void logLine(const std::string& text) {
  sys::log("CFNotificationCenter: " + text);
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

// The address of a socket in a folder. A path too long for an address goes through the
// folder's open descriptor (`dirfd`, which must stay open while the address is used).
bool socketAddress(const std::string& folder, int dirfd, const std::string& entry,
                   sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = folder + "/" + entry;
  if (path.size() >= sizeof addr.sun_path) {
    if (dirfd < 0) return false;
    path = "/proc/self/fd/" + std::to_string(dirfd) + "/" + entry;
    if (path.size() >= sizeof addr.sun_path) return false;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

// Hands each event a watch (a non-blocking inotify descriptor) has queued to `each`.
template <typename Each>
void readWatch(int watch, Each&& each) {
  alignas(inotify_event) char buf[4096];
  while (true) {
    ssize_t n = ::read(watch, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      each(*ev);
    }
  }
}

// ---- Observing ----

struct Observer {
  uint64_t id;
  const void* observer;
  CFNotificationCallback callback;
  std::string name;
  std::string folder;
};

// One bound socket per folder observed, a source of the main run loop, and a watch on the
// folder (another source) that tells when the socket may have been taken away.
struct Endpoint {
  int fd = -1;
  std::string entry;  // the socket's name in the folder
  int sourceToken = 0;
  pid_t owner = 0;  // the process that bound it (a forked child inherits the record)
  int watch = -1;   // inotify descriptor
  int watchToken = 0;
  dev_t dev = 0;  // the socket's file as bound
  ino_t ino = 0;
};

struct State {
  // Serialises set-up and tear-down (which call into the run loop); never taken by delivery.
  std::mutex setupMutex;
  // Guards everything below; held only briefly, never across a callback or a run-loop call.
  std::mutex mutex;
  std::vector<Observer> observers;
  uint64_t nextId = 1;
  std::map<std::string, Endpoint> endpoints;  // folder -> its socket
  std::string observeProblem;  // why the last observer could not be added, if it could not
  bool removalAtExit = false;
};

State& state() {
  static State* s = new State;  // lives for the whole process
  return *s;
}

// How many datagrams a socket queues before the kernel refuses more: reading that many in one
// go means one may have been refused.
size_t queueLimit() {
  static const size_t limit = [] {
    long n = 0;
    std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> n;
    return n > 0 ? static_cast<size_t>(n) : size_t{10};
  }();
  return limit;
}

// The notify folder of the current device root, created private to the user; empty (with
// `why`) when it cannot be used.
std::string notifyFolder(std::string& why) {
  std::string folder = sys::devicePath(kNotifyFolder);
  if (folder.empty()) {
    why = "no device root";
    return {};
  }
  if (!cf_files::makePrivateDirs(folder, &why)) return {};
  return folder;
}

struct Delivery {
  uint64_t id;
  const void* observer;
  CFNotificationCallback callback;
  std::string name;
};

// Runs on the main run loop whenever a folder's socket is readable, once per turn of the
// loop: reads what was queued when it began (the queue never holds more than its limit, so
// that many reads take it all, however fast other processes post meanwhile), then calls each
// observer once per name among them. A flood therefore costs each turn one bounded read and
// one call per observer, and timers and the other sources of the loop keep their times;
// what is posted after the read waits for the next turn.
void onReadable(const std::string& folder, int fd) {
  State& s = state();
  {
    // A socket given up in this turn of the loop is not read.
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.endpoints.find(folder);
    if (it == s.endpoints.end() || it->second.fd != fd) return;
  }
  std::vector<std::string> posted;  // first occurrence order
  size_t received = 0;
  // Up to a batch of datagrams per call: a batch that is not full drained the queue.
  constexpr unsigned kBatch = 16;
  constexpr size_t kMaxName = 256;
  char bufs[kBatch][kMaxName];
  iovec iov[kBatch];
  mmsghdr msgs[kBatch];
  const size_t most = queueLimit() + 1;
  while (received < most) {
    const unsigned want = static_cast<unsigned>(std::min<size_t>(kBatch, most - received));
    std::memset(msgs, 0, sizeof msgs);
    for (unsigned i = 0; i < want; ++i) {
      iov[i] = {bufs[i], kMaxName};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::recvmmsg(fd, msgs, want, MSG_DONTWAIT, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received += static_cast<size_t>(n);
    for (int i = 0; i < n; ++i) {
      const size_t len = msgs[i].msg_len;
      if (len == 0 || (msgs[i].msg_hdr.msg_flags & MSG_TRUNC)) continue;  // not a name
      std::string name(bufs[i], len);
      if (std::find(posted.begin(), posted.end(), name) == posted.end()) posted.push_back(name);
    }
    if (static_cast<unsigned>(n) < want) break;
  }
  const bool full = received >= queueLimit();
  std::vector<Delivery> calls;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const Observer& o : s.observers) {
      if (o.folder != folder) continue;
      if (full || std::find(posted.begin(), posted.end(), o.name) != posted.end()) {
        calls.push_back({o.id, o.observer, o.callback, o.name});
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

// A name for a new socket: the process id, which other processes of the same id may share
// (in PID namespaces of their own), and 64 random bits, which they do not.
std::string socketName() {
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    // No random bits to be had: the time and a count still differ between processes that
    // bind at different moments, and a clash makes the bind try another name.
    static std::atomic<uint64_t> count{0};
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (count.fetch_add(1) << 48);
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
  return std::to_string(::getpid()) + "." + hex;
}

// Binds a new socket of this process in a folder, under a name nobody uses: a socket already
// there is left alone, dead or alive (posters remove the dead ones). Answers the descriptor and
// its name, or -1 with `why`.
int bindEndpoint(const std::string& folder, std::string& entry, std::string& why) {
  int dirfd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    why = std::strerror(errno);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) why = std::strerror(errno);
  for (int attempt = 0; fd >= 0; ++attempt) {
    entry = socketName();
    sockaddr_un addr;
    socklen_t len = 0;
    if (!socketAddress(folder, dirfd, entry, addr, len)) {
      why = "the folder's path is too long for a socket";
      break;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      why = std::strerror(errno);
      if (errno == EADDRINUSE && attempt < 3) continue;
      break;
    }
    if (::fchmodat(dirfd, entry.c_str(), 0600, 0) != 0) {
      // A socket that others might post to is not used.
      why = std::strerror(errno);
      ::unlinkat(dirfd, entry.c_str(), 0);
      break;
    }
    ::close(dirfd);
    return fd;
  }
  if (fd >= 0) ::close(fd);
  ::close(dirfd);
  return -1;
}

// A clean exit (end of input, a handled signal) takes this process's sockets away, so that
// no poster finds them after it. Sockets a forked child inherited belong to its parent.
void removeSocketsAtExit() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (const auto& [folder, e] : s.endpoints) {
    if (e.owner == ::getpid()) ::unlink((folder + "/" + e.entry).c_str());
  }
}

void onFolderChanged(const std::string& folder, int watch);

// Stops reading a folder's socket and watch, and closes them.
void closeEndpoint(const Endpoint& e) {
  if (e.sourceToken) RunLoop::main()->removeSource(e.sourceToken);
  if (e.watchToken) RunLoop::main()->removeSource(e.watchToken);
  if (e.fd >= 0) ::close(e.fd);
  if (e.watch >= 0) ::close(e.watch);
}

// Binds this process's socket in a folder and reads it on the main run loop. Answers false
// with `why` when it cannot. The caller holds the set-up lock.
bool listen(const std::string& folder, std::string& why) {
  State& s = state();
  Endpoint e;
  e.owner = ::getpid();
  // The watch comes before the socket, so that no removal after the bind is missed.
  constexpr uint32_t kChanges = IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
  e.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (e.watch < 0 || ::inotify_add_watch(e.watch, folder.c_str(), kChanges) < 0) {
    // Observing goes on without the watch (the user's watches may all be taken).
    logLine("cannot watch " + folder + " (" + std::strerror(errno) +
            "): a socket taken away from it will not be bound again");
    if (e.watch >= 0) ::close(e.watch);
    e.watch = -1;
  }
  e.fd = bindEndpoint(folder, e.entry, why);
  if (e.fd < 0) {
    closeEndpoint(e);
    return false;
  }
  struct stat st;
  if (::lstat((folder + "/" + e.entry).c_str(), &st) == 0) {
    e.dev = st.st_dev;
    e.ino = st.st_ino;
  }  // else it is already gone, and the watch says so
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.endpoints[folder] = e;
    if (!s.removalAtExit) {
      s.removalAtExit = true;
      std::atexit(removeSocketsAtExit);
    }
  }
  const int fd = e.fd, watch = e.watch;
  int sourceToken = RunLoop::main()->addSource(fd, [folder, fd] { onReadable(folder, fd); });
  int watchToken = 0;
  if (watch >= 0) {
    watchToken =
        RunLoop::main()->addSource(watch, [folder, watch] { onFolderChanged(folder, watch); });
  }
  std::lock_guard<std::mutex> lock(s.mutex);
  Endpoint& bound = s.endpoints[folder];
  bound.sourceToken = sourceToken;
  bound.watchToken = watchToken;
  return true;
}

// Runs on the main run loop when the folder of a socket changed: when the socket is no longer
// there (removed or replaced, or its folder removed or renamed), nobody can post to it, so a
// new one is bound at the folder's path, made again if need be.
void onFolderChanged(const std::string& folder, int watch) {
  State& s = state();
  std::lock_guard<std::mutex> setup(s.setupMutex);
  Endpoint e;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.endpoints.find(folder);
    if (it == s.endpoints.end() || it->second.watch != watch) return;
    e = it->second;
  }
  bool look = false;  // something may have happened to the socket
  readWatch(watch, [&](const inotify_event& ev) {
    if ((ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_Q_OVERFLOW)) ||
        (ev.len > 0 && e.entry == ev.name)) {
      look = true;
    }
  });
  if (!look) return;
  struct stat st;
  if (::lstat((folder + "/" + e.entry).c_str(), &st) == 0 && st.st_dev == e.dev &&
      st.st_ino == e.ino) {
    return;  // still there
  }
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.endpoints.erase(folder);
  }
  closeEndpoint(e);
  // The folder is made again inside the device root, never the device root itself: a root
  // that is gone has nobody left to post.
  const std::string root = folder.substr(0, folder.size() - std::strlen(kNotifyFolder));
  struct stat rootStat;
  std::string why = "the device root is gone";
  if ((root.empty() || ::stat(root.c_str(), &rootStat) == 0) &&
      cf_files::makePrivateDirs(folder, &why) && listen(folder, why)) {
    logLine("this process's socket in " + folder + " was gone; bound a new one");
    return;
  }
  std::string text = "cannot observe in " + folder + " any more: " + why;
  logLine(text);
  std::lock_guard<std::mutex> lock(s.mutex);
  s.observeProblem = text;
}

// ---- Posting ----

struct Peer {
  std::string entry;
  int fd = -1;
};

// What a poster knows of one folder: a watch that says when sockets come or go, and a
// connected socket per observing process.
struct PostFolder {
  int watch = -1;  // inotify descriptor
  bool watching = false;
  bool stale = true;  // the peers must be looked up again
  std::vector<Peer> peers;
  unsigned lastUse = 0;
};

struct Posting {
  static constexpr size_t kMaxFolders = 4;
  std::mutex mutex;
  std::map<std::string, PostFolder> folders;
  unsigned uses = 0;
  // A forked child shares the watches with its parent, and either would read changes meant
  // for both: the child starts over at its first post.
  static inline std::atomic<bool> forked{false};
};

thread_local bool tLastPostHeard = false;

Posting& posting() {
  static Posting* p = [] {
    ::pthread_atfork(nullptr, nullptr, [] { Posting::forked.store(true); });
    return new Posting;  // lives for the whole process
  }();
  return *p;
}

void closePeers(PostFolder& pf) {
  for (Peer& p : pf.peers) ::close(p.fd);
  pf.peers.clear();
}

void closeFolder(PostFolder& pf) {
  closePeers(pf);
  if (pf.watch >= 0) ::close(pf.watch);
  pf.watch = -1;
  pf.watching = false;
  pf.stale = true;
}

// A socket connected to an observer's, or -1. A socket nobody listens on any more is removed:
// its process is gone.
int connectPeer(const std::string& folder, int dirfd, const std::string& entry) {
  sockaddr_un addr;
  socklen_t len = 0;
  if (!socketAddress(folder, dirfd, entry, addr, len)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) return fd;
  if (errno == ECONNREFUSED) ::unlinkat(dirfd, entry.c_str(), 0);
  ::close(fd);
  return -1;
}

// Reads what a poster's watch saw. Answers true when the folder left its path: removed, or
// renamed (the watch would follow it to its new name, and nothing made at the old path again
// would be seen).
bool drainWatch(PostFolder& pf) {
  bool left = false;
  readWatch(pf.watch, [&](const inotify_event& ev) {
    pf.stale = true;
    if (ev.mask & (IN_IGNORED | IN_MOVE_SELF)) left = true;
  });
  return left;
}

// Brings the peers of a folder up to date when the watch saw a change (or was never set up).
// Answers false with `why` when the folder exists but cannot be read.
bool refresh(const std::string& folder, PostFolder& pf, std::string& why) {
  if (pf.watch >= 0 && drainWatch(pf)) {
    // A watch of its own for whatever folder is at the path now.
    ::close(pf.watch);
    pf.watch = -1;
    pf.watching = false;
  }
  if (!pf.watching) {
    // The folder as observers take it (the same rule), or nobody can be reached there.
    switch (cf_files::checkPrivateFolder(folder, &why)) {
      case cf_files::Folder::Missing:
        closePeers(pf);
        return true;  // nobody has observed here yet
      case cf_files::Folder::Refused:
        closePeers(pf);
        return false;
      case cf_files::Folder::Usable:
        break;
    }
    if (pf.watch < 0) pf.watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (pf.watch < 0) {
      closePeers(pf);
      why = std::strerror(errno);
      return false;
    }
    // The watch comes before the look at the folder, so that no change after it is missed.
    constexpr uint32_t kChanges = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (::inotify_add_watch(pf.watch, folder.c_str(), kChanges) < 0) {
      closePeers(pf);
      if (errno == ENOENT) return true;  // nobody has observed here yet
      why = std::strerror(errno);
      return false;
    }
    pf.watching = true;
    pf.stale = true;
  }
  if (!pf.stale) return true;
  int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirfd < 0) {
    closePeers(pf);
    if (errno == ENOENT) return true;
    why = std::strerror(errno);
    return false;
  }
  DIR* dir = ::fdopendir(::dup(dirfd));
  std::vector<Peer> fresh;
  while (dir) {
    dirent* e = ::readdir(dir);
    if (!e) break;
    std::string entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    struct stat st;
    if (::fstatat(dirfd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
      continue;
    }
    auto known = std::find_if(pf.peers.begin(), pf.peers.end(),
                              [&](const Peer& p) { return p.entry == entry; });
    if (known != pf.peers.end()) {
      fresh.push_back(*known);
      known->fd = -1;
      continue;
    }
    int fd = connectPeer(folder, dirfd, entry);
    if (fd >= 0) fresh.push_back({entry, fd});
  }
  if (dir) ::closedir(dir);
  ::close(dirfd);
  for (Peer& p : pf.peers) {
    if (p.fd >= 0) ::close(p.fd);
  }
  pf.peers = std::move(fresh);
  pf.stale = false;
  return true;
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
  auto cannotObserve = [&](const std::string& why) {
    std::string text = "cannot observe \"" + cf_files::printable(name->str()) + "\": " + why;
    logLine(text);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.observeProblem = text;
  };
  std::string why;
  std::string folder = notifyFolder(why);
  if (folder.empty()) {
    cannotObserve(why);
    return;
  }
  // The observer is known before its socket is read, so that nothing read is lost to it.
  bool bound = false;
  uint64_t added = 0;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    bound = s.endpoints.count(folder) > 0;
    bool duplicate = std::any_of(s.observers.begin(), s.observers.end(), [&](const Observer& o) {
      return o.observer == observer && o.callback == callBack && o.name == name->str() &&
             o.folder == folder;
    });
    if (!duplicate) {
      added = s.nextId++;
      s.observers.push_back({added, observer, callBack, name->str(), folder});
    }
  }
  if (!bound && !listen(folder, why)) {
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      std::erase_if(s.observers, [&](const Observer& o) { return o.id == added; });
    }
    cannotObserve("cannot bind a socket in " + folder + ": " + why);
  }
}

void CFNotificationCenterRemoveEveryObserver(CFNotificationCenterRef center, const void* observer) {
  if (!checkCenter(center)) return;
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  std::erase_if(s.observers, [&](const Observer& o) { return o.observer == observer; });
}

void CFNotificationCenterPostNotificationWithOptions(CFNotificationCenterRef center, NSString* name,
                                                     const void* object, NSDictionary* userInfo,
                                                     unsigned options) {
  // Darwin notifications carry no payload, and every post is delivered without delay.
  tLastPostHeard = false;
  if (!checkCenter(center) || !checkName(name, "post")) return;
  std::string folder = sys::devicePath(kNotifyFolder);
  if (folder.empty()) return;
  Posting& p = posting();
  std::lock_guard<std::mutex> lock(p.mutex);
  if (Posting::forked.exchange(false)) {
    for (auto& [f, pf] : p.folders) closeFolder(pf);
    p.folders.clear();
  }
  if (!p.folders.count(folder) && p.folders.size() >= Posting::kMaxFolders) {
    // Device roots come and go in tests: forget the one posted to longest ago.
    auto oldest = std::min_element(p.folders.begin(), p.folders.end(), [](auto& a, auto& b) {
      return a.second.lastUse < b.second.lastUse;
    });
    closeFolder(oldest->second);
    p.folders.erase(oldest);
  }
  PostFolder& pf = p.folders[folder];
  pf.lastUse = ++p.uses;
  std::string why;
  if (!refresh(folder, pf, why)) {
    logLine("cannot post \"" + cf_files::printable(name->str()) + "\": " + why);
    return;
  }
  const std::string& text = name->str();
  bool lost = false;
  for (Peer& peer : pf.peers) {
    ssize_t n;
    do {
      n = ::send(peer.fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A full queue is seen by its observer (see the top of the file). A process that went
    // away is dropped; the next post looks at the folder again and removes its socket.
    if (n < 0 && errno != EAGAIN) {
      ::close(peer.fd);
      peer.fd = -1;
      lost = true;
    } else {
      tLastPostHeard = true;
    }
  }
  if (lost) {
    std::erase_if(pf.peers, [](const Peer& peer) { return peer.fd < 0; });
    pf.stale = true;
  }
}

namespace notify {

std::string observeProblem() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.observeProblem;
}

bool lastPostHeard() {
  return tLastPostHeard;
}

void resetForTesting() {
  KLV_ASSERT_MAIN_THREAD();
  {
    Posting& p = posting();
    std::lock_guard<std::mutex> lock(p.mutex);
    for (auto& [folder, pf] : p.folders) closeFolder(pf);
    p.folders.clear();
  }
  State& s = state();
  std::lock_guard<std::mutex> setup(s.setupMutex);
  std::map<std::string, Endpoint> endpoints;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    endpoints = std::move(s.endpoints);
    s.endpoints.clear();
    s.observers.clear();
    s.observeProblem.clear();
  }
  for (auto& [folder, e] : endpoints) {
    closeEndpoint(e);
    ::unlink((folder + "/" + e.entry).c_str());
  }
}

}  // namespace notify
