#include "platform/corefoundation/notify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/corefoundation/cf_files.h"
#include "platform/foundation/runloop.h"
#include "tests/corefoundation/test_root.h"

// A child that exits from inside a test leaves the test's objects behind by design: the leak
// checker is off in such children.
volatile int gChildExits = 0;
#if defined(__SANITIZE_ADDRESS__)
extern "C" int __lsan_is_turned_off() {
  return gChildExits;
}
#endif

namespace {

struct Recorder {
  std::vector<std::string> names;
  int offMainThread = 0;
  int badArguments = 0;
};

void record(CFNotificationCenterRef center, void* observer, NSString* name, const void* object,
            NSDictionary* userInfo) {
  auto* r = static_cast<Recorder*>(observer);
  if (!RunLoop::isMainThread()) ++r->offMainThread;
  if (center != CFNotificationCenterGetDarwinNotifyCenter() || !name || object || userInfo) {
    ++r->badArguments;
  }
  r->names.push_back(name ? name->str() : std::string());
}

class NotifyTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    RunLoop::setMainThread();
    clk::useVirtual(1.0e9);
  }
  void TearDown() override {
    notify::resetForTesting();
    RunLoop::main()->settle();
    DeviceRootTest::TearDown();
  }

  static CFNotificationCenterRef center() { return CFNotificationCenterGetDarwinNotifyCenter(); }

  static void observe(Recorder& r, NSString* name) {
    CFNotificationCenterAddObserver(center(), &r, record, name, nullptr,
                                    CFNotificationSuspensionBehaviorCoalesce);
  }
  static void observe(Recorder& r, const std::string& name) { observe(r, str(name)); }

  static void post(NSString* name) {
    CFNotificationCenterPostNotificationWithOptions(center(), name, nullptr, nullptr,
                                                    kCFNotificationDeliverImmediately);
  }
  static void post(const std::string& name) { post(str(name)); }
};

// The names in a folder.
std::vector<std::string> entries(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    out.push_back(e.path().filename());
  }
  return out;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// A datagram socket bound at a path, as another process's observer would be.
int bindSocket(const std::string& p) {
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || p.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, p.data(), p.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::string kA = "com.example.a.updated";
const std::string kB = "com.example.b.updated";

TEST_F(NotifyTest, APostIsDeliveredOnceOnTheMainRunLoop) {
  Recorder a, again, b;
  observe(a, kA);
  observe(a, kA);  // the same registration twice counts once
  observe(again, kA);
  observe(b, kB);

  mode_t old = ::umask(0);
  post(kA);
  ::umask(old);
  EXPECT_TRUE(a.names.empty()) << "delivered before the run loop ran";

  RunLoop::main()->settle();
  EXPECT_EQ(a.names, std::vector<std::string>{kA});
  EXPECT_EQ(again.names, std::vector<std::string>{kA});
  EXPECT_TRUE(b.names.empty());
  EXPECT_EQ(a.badArguments + again.badArguments, 0);
  EXPECT_EQ(a.offMainThread, 0);

  RunLoop::main()->settle();
  EXPECT_EQ(a.names.size(), 1u);

  EXPECT_EQ(mode(path("var/run/notify")), 0700u);
  const std::vector<std::string> sockets = entries(path("var/run/notify"));
  ASSERT_EQ(sockets.size(), 1u) << "one socket per observing process";
  EXPECT_EQ(mode(path("var/run/notify/" + sockets[0])), 0600u);
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(NotifyTest, ARemovedObserverIsNotCalled) {
  Recorder gone, stays;
  observe(gone, kA);
  observe(stays, kA);
  CFNotificationCenterRemoveEveryObserver(center(), &gone);
  post(kA);
  RunLoop::main()->settle();
  EXPECT_TRUE(gone.names.empty());
  EXPECT_EQ(stays.names.size(), 1u);
}

TEST_F(NotifyTest, PostsCloseTogetherCoalesceButAreNeverLost) {
  Recorder a, b;
  observe(a, kA);
  observe(b, kB);
  for (int i = 0; i < 100; ++i) {
    post(kA);
    if (i % 10 == 0) post(kB);
  }
  RunLoop::main()->settle();
  EXPECT_GE(a.names.size(), 1u);
  EXPECT_LE(a.names.size(), 100u);
  EXPECT_GE(b.names.size(), 1u);

  size_t before = a.names.size();
  post(kA);
  RunLoop::main()->settle();
  EXPECT_EQ(a.names.size(), before + 1);
}

TEST_F(NotifyTest, AFullQueueStillReachesEveryObserver) {
  long limit = 0;
  std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> limit;
  if (limit <= 0 || limit > 100000) GTEST_SKIP() << "datagram queue limit " << limit;
  Recorder last, never;
  observe(last, "com.example.last");
  observe(never, "com.example.never-posted");
  for (long i = 0; i < limit + 10; ++i) post(i % 2 ? "com.example.x" : "com.example.y");
  post("com.example.last");  // refused by the kernel: the queue is full
  RunLoop::main()->settle();
  EXPECT_GE(last.names.size(), 1u);
  EXPECT_GE(never.names.size(), 1u) << "the queue did not fill";
}

// Other processes' sockets as a poster finds them in the folder: one that appears after the
// poster last looked, one whose process is gone, and things that are not sockets.
TEST_F(NotifyTest, APosterFollowsTheSocketsInTheFolder) {
  Recorder r;
  observe(r, kA);
  post(kA);  // the poster now knows the folder
  RunLoop::main()->settle();
  ASSERT_EQ(r.names.size(), 1u);

  const std::string folder = path("var/run/notify");
  int late = bindSocket(folder + "/4242.0");
  int dead = bindSocket(folder + "/4343.0");
  ASSERT_GE(late, 0);
  ASSERT_GE(dead, 0);
  ::close(dead);  // its process is gone; the socket file stays behind
  std::ofstream(folder + "/stray-file") << "x";
  ASSERT_EQ(::symlink((folder + "/4242.0").c_str(), (folder + "/link").c_str()), 0);

  post(kA);
  RunLoop::main()->settle();
  EXPECT_EQ(r.names.size(), 2u);
  char buf[64];
  ssize_t n = ::recv(late, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kA) << "the new socket";
  EXPECT_EQ(::recv(late, buf, sizeof buf, MSG_DONTWAIT), -1) << "reached once, not via the link";
  EXPECT_FALSE(exists(folder + "/4343.0")) << "the dead process's socket is removed";
  EXPECT_TRUE(exists(folder + "/stray-file"));

  ::close(late);  // that process goes away too
  post(kA);
  post(kA);
  RunLoop::main()->settle();
  EXPECT_EQ(r.names.size(), 3u);
  EXPECT_TRUE(takeLog().empty());
}

// The folder taken away (removed, or renamed so that its watch goes with it) and made again
// while a poster keeps running: the poster finds the sockets of the new folder, also those
// bound after its first post there.
TEST_F(NotifyTest, APosterFollowsAFolderMadeAgain) {
  const std::string folder = path("var/run/notify");
  const struct {
    const char* name;
    std::function<void()> takeAway;
  } cases[] = {
      {"removed", [&] { std::filesystem::remove_all(folder); }},
      {"renamed", [&] { std::filesystem::rename(folder, folder + ".old"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    post(kA);  // the poster watches the folder
    c.takeAway();
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    post(kA);  // the poster looks at the new folder
    char buf[64];
    for (const char* entry : {"4242.0", "4343.0"}) {
      int fd = bindSocket(folder + "/" + entry);
      ASSERT_GE(fd, 0);
      post(kA);
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kA) << entry;
      ::close(fd);
    }
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(folder + ".old");
  }
  EXPECT_TRUE(takeLog().empty());
}

// An observer whose socket is taken away while it runs binds a new one when its loop next
// turns, says so in one line, and hears the posts after that.
TEST_F(NotifyTest, AnObserverBindsAgainWhenItsSocketIsGone) {
  const std::string folder = path("var/run/notify");
  auto socketsIn = [&] {
    std::vector<std::string> out;
    for (const std::string& e : entries(folder)) {
      if (std::filesystem::is_socket(folder + "/" + e)) out.push_back(e);
    }
    return out;
  };
  const struct {
    const char* name;
    std::function<void()> takeAway;
  } cases[] = {
      {.name = "the folder removed and made again",
       .takeAway =
           [&] {
             std::filesystem::remove_all(folder);
             std::filesystem::create_directory(folder);
           }},
      {.name = "the folder renamed and made again",
       .takeAway =
           [&] {
             std::filesystem::rename(folder, folder + ".old");
             std::filesystem::create_directory(folder);
           }},
      {.name = "the folder removed", .takeAway = [&] { std::filesystem::remove_all(folder); }},
      {.name = "the socket removed",
       .takeAway = [&] { std::filesystem::remove(folder + "/" + socketsIn().at(0)); }},
      {.name = "the socket replaced",
       .takeAway =
           [&] {
             std::ofstream(folder + "/x") << "x";
             std::filesystem::rename(folder + "/x", folder + "/" + socketsIn().at(0));
           }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    observe(r, kA);
    ASSERT_EQ(socketsIn().size(), 1u);
    const std::string before = socketsIn()[0];
    c.takeAway();
    RunLoop::main()->settle();
    post(kA);
    RunLoop::main()->settle();
    EXPECT_EQ(r.names, std::vector<std::string>{kA});
    ASSERT_EQ(socketsIn().size(), 1u);
    EXPECT_NE(socketsIn()[0], before);
    EXPECT_EQ(mode(folder), 0700u);
    const std::vector<std::string> log = takeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "CFNotificationCenter: this process's socket in " + folder +
                          " was gone; bound a new one");
    EXPECT_EQ(notify::observeProblem(), "");

    RunLoop::main()->settle();  // nothing more to notice
    EXPECT_TRUE(takeLog().empty());
    notify::resetForTesting();
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(folder + ".old");
  }

  // A device root that is gone is not made again.
  Recorder r;
  observe(r, kA);
  std::filesystem::remove_all(root_);
  RunLoop::main()->settle();
  EXPECT_FALSE(exists(root_));
  const std::string problem = "cannot observe in " + folder + " any more: the device root is gone";
  EXPECT_EQ(takeLog(), std::vector<std::string>{"CFNotificationCenter: " + problem});
  EXPECT_EQ(notify::observeProblem(), problem);
}

// A poster can tell whether anybody heard its post: a socket that takes the name or whose
// queue is full (its observer will call everybody) is somebody; no folder, a dead socket, a
// refused name are nobody.
TEST_F(NotifyTest, APosterKnowsWhetherAnybodyHeard) {
  const std::string folder = path("var/run/notify");
  post(kA);
  EXPECT_FALSE(notify::lastPostHeard()) << "no folder";

  Recorder r;
  observe(r, kA);
  post(kB);  // observed for another name, but the process heard it
  EXPECT_TRUE(notify::lastPostHeard());
  post("../bad");
  EXPECT_FALSE(notify::lastPostHeard()) << "a refused name";
  EXPECT_EQ(takeLog().size(), 1u);
  notify::resetForTesting();
  post(kA);
  EXPECT_FALSE(notify::lastPostHeard()) << "an empty folder";

  int dead = bindSocket(folder + "/4343.0");
  ASSERT_GE(dead, 0);
  ::close(dead);
  post(kA);
  EXPECT_FALSE(notify::lastPostHeard()) << "a dead socket";

  long limit = 0;
  std::ifstream("/proc/sys/net/unix/max_dgram_qlen") >> limit;
  int full = bindSocket(folder + "/4444.0");
  ASSERT_GE(full, 0);
  int heard = 0;
  for (long i = 0; i < std::clamp(limit, 10L, 100000L) + 10; ++i) {
    post(kA);
    heard += notify::lastPostHeard();
  }
  ::close(full);
  EXPECT_EQ(heard, std::clamp(limit, 10L, 100000L) + 10) << "a full queue";
  EXPECT_TRUE(takeLog().empty());
}

// A device root too deep for a socket address still works.
TEST_F(NotifyTest, ADeepDeviceRootStillDelivers) {
  std::string deep = path("");
  while (deep.size() < 160) deep += "/a-rather-long-folder-name";
  std::filesystem::create_directories(deep);
  sys::setDeviceRoot(deep);
  Recorder r;
  observe(r, kA);
  post(kA);
  RunLoop::main()->settle();
  EXPECT_EQ(r.names, std::vector<std::string>{kA});
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(NotifyTest, APostFromAnotherProcessRunsTheCallbackOnTheMainRunLoop) {
  clk::useReal();
  Recorder r;
  observe(r, kA);
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char c;
    // Waits until the parent's run loop is running, then posts a burst.
    bool ready = ::read(go[0], &c, 1) == 1;
    for (int i = 0; ready && i < 5; ++i) post(kA);
    ::_exit(ready ? 0 : 1);
  }
  ::close(go[0]);
  bool signalled = false;
  RunLoop::main()->runFor(5.0, [&] {
    if (!signalled) {
      signalled = ::write(go[1], "g", 1) == 1;
    }
    return !r.names.empty();
  });
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_GE(r.names.size(), 1u);
  EXPECT_LE(r.names.size(), 5u);
  EXPECT_EQ(r.names[0], kA);
  EXPECT_EQ(r.offMainThread, 0);
  EXPECT_EQ(r.badArguments, 0);
}

TEST_F(NotifyTest, ANameThatIsNotAPlainFileNameIsRefused) {
  const std::string names[] = {
      "", ".", "..", "a/b", "../../../escape", "/abs", "x\ny", "del\x7f", std::string(201, 'n')};
  Recorder r;
  for (const std::string& name : names) {
    SCOPED_TRACE(cf_files::printable(name));
    observe(r, name);
    EXPECT_EQ(takeLog().size(), 1u);
    post(name);
    EXPECT_EQ(takeLog().size(), 1u);
  }
  observe(r, nullptr);
  post(nullptr);
  EXPECT_EQ(takeLog().size(), 2u);
  RunLoop::main()->settle();
  EXPECT_TRUE(r.names.empty());
  EXPECT_TRUE(listTree().empty());
}

// Poster and observer take one decision about the notify folder: a folder of ours is made
// private and used, anything else is refused by both, with the same reason, and the observer
// says that it cannot observe.
TEST_F(NotifyTest, PosterAndObserverTakeTheSameDecisionAboutTheFolder) {
  const std::string folder = path("var/run/notify");
  const std::string elsewhere = path("elsewhere");
  const struct {
    const char* name;
    std::function<void()> make;
    const char* refused;  // why, or nullptr when the folder is used
    bool needsRoot = false;
  } cases[] = {
      {"a folder open to everybody",
       [&] {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0777);
       },
       nullptr},
      {"a folder others may read",
       [&] {
         std::filesystem::create_directories(folder);
         ::chmod(folder.c_str(), 0755);
       },
       nullptr},
      {"a link to a folder",
       [&] {
         std::filesystem::create_directories(path("var/run"));
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, folder);
       },
       "is a symbolic link, not a folder"},
      {"a file",
       [&] {
         std::filesystem::create_directories(path("var/run"));
         std::ofstream(folder) << "x";
       },
       "not a folder"},
      {"a folder of another user",
       [&] {
         std::filesystem::create_directories(folder);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       },
       "belongs to another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can make one
    c.make();
    Recorder r;
    observe(r, kA);
    post(kA);
    RunLoop::main()->settle();
    std::vector<std::string> log = takeLog();
    if (!c.refused) {
      EXPECT_EQ(r.names, std::vector<std::string>{kA});
      EXPECT_EQ(mode(folder), 0700u);
      EXPECT_EQ(notify::observeProblem(), "");
      EXPECT_TRUE(log.empty());
    } else {
      EXPECT_TRUE(r.names.empty());
      EXPECT_NE(notify::observeProblem().find(c.refused), std::string::npos)
          << notify::observeProblem();
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0].find("CFNotificationCenter: cannot observe \"" + kA + "\": "), 0u) << log[0];
      EXPECT_EQ(log[1].find("CFNotificationCenter: cannot post \"" + kA + "\": "), 0u) << log[1];
      // The same reason, word for word.
      EXPECT_EQ(log[0].substr(log[0].find(folder)), log[1].substr(log[1].find(folder)));
      EXPECT_FALSE(std::filesystem::exists(elsewhere) && !std::filesystem::is_empty(elsewhere));
    }
    notify::resetForTesting();
    std::filesystem::remove_all(path("var"));
    std::filesystem::remove_all(elsewhere);
  }
}

// A process that ends by returning from main or calling exit takes its socket away; one that
// dies leaves it for the next poster to find, and a forked child's exit leaves its parent's.
TEST_F(NotifyTest, ACleanExitTakesTheSocketAway) {
  const std::string folder = path("var/run/notify");
  auto child = [&](const std::function<void()> body) {
    pid_t pid = ::fork();
    if (pid == 0) {
      gChildExits = 1;
      body();
      std::exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  Recorder r;
  EXPECT_EQ(child([&] {
              observe(r, kA);
              if (entries(folder).size() != 1) ::_exit(3);
            }),
            0);
  EXPECT_EQ(entries(folder), std::vector<std::string>{}) << "exit";
  EXPECT_EQ(child([&] {
              observe(r, kA);
              ::_exit(0);  // as a crash ends it: no exit handlers
            }),
            0);
  EXPECT_EQ(entries(folder).size(), 1u) << "_exit";
  std::filesystem::remove_all(folder);
  EXPECT_EQ(child([&] {
              observe(r, kA);
              pid_t grandchild = ::fork();
              if (grandchild == 0) std::exit(0);
              ::waitpid(grandchild, nullptr, 0);
              if (entries(folder).size() != 1) ::_exit(4);
            }),
            0)
      << "a forked child's exit took its parent's socket";
  EXPECT_EQ(entries(folder), std::vector<std::string>{});
}

// The sockets in a folder that a poster can reach.
size_t answering(const std::string& folder) {
  size_t n = 0;
  for (const std::string& entry : entries(folder)) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string p = folder + "/" + entry;
    std::memcpy(addr.sun_path, p.data(), std::min(p.size(), sizeof addr.sun_path - 1));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) ++n;
    ::close(fd);
  }
  return n;
}

// A process id says nothing of who else observes: another process of the same id (in a PID
// namespace of its own, as in a container) keeps its socket when this one binds, and so does
// a socket that answers under a name made of this process's id.
TEST_F(NotifyTest, ProcessesOfTheSameIdObserveSideBySide) {
  const std::string folder = path("var/run/notify");
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0700);
  const std::string pid = std::to_string(::getpid());
  int other = bindSocket(folder + "/" + pid + ".0");
  ASSERT_GE(other, 0);
  Recorder r;
  observe(r, kA);
  EXPECT_EQ(answering(folder), 2u);
  post(kA);
  char buf[64];
  ssize_t n = ::recv(other, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), kA);
  RunLoop::main()->settle();
  EXPECT_EQ(r.names, std::vector<std::string>{kA});
  ::close(other);
  notify::resetForTesting();
  std::filesystem::remove_all(folder);

  // Two hosts, each the first process of a PID namespace: both have the id 1.
  int bound[2], done[2];
  ASSERT_EQ(::pipe(bound), 0);
  ASSERT_EQ(::pipe(done), 0);
  constexpr int kUnshareRefused = 77;
  std::vector<pid_t> hosts;
  for (int i = 0; i < 2; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(bound[0]);
      ::close(done[1]);
      if (::unshare(CLONE_NEWPID) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
        ::_exit(kUnshareRefused);
      }
      pid_t host = ::fork();
      if (host == 0) {
        Recorder mine;
        observe(mine, kA);
        char c = ::getpid() == 1 ? '1' : 'x';
        if (::write(bound[1], &c, 1) != 1) ::_exit(1);
        ssize_t looked = ::read(done[0], &c, 1);  // stays until the parent has looked
        ::_exit(looked == 0 ? 0 : 1);
      }
      int status = 0;
      ::waitpid(host, &status, 0);
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
    }
    hosts.push_back(child);
  }
  ::close(bound[1]);
  ::close(done[0]);
  std::string ids;
  char c;
  while (ids.size() < 2 && ::read(bound[0], &c, 1) == 1) ids += c;
  const size_t reachable = answering(folder);
  ::close(done[1]);
  ::close(bound[0]);
  std::vector<int> statuses;
  for (pid_t child : hosts) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  if (statuses[0] == kUnshareRefused || statuses[1] == kUnshareRefused) {
    GTEST_SKIP() << "no PID namespace can be made here";
  }
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  ASSERT_EQ(ids, "11") << "not the same id";
  EXPECT_EQ(reachable, 2u) << "one host's socket was taken for a dead one";
}

// A timer target that notes the turn of the run loop it fired in.
class TurnMark : public objc_object {
 public:
  static Class cls() {
    static Class c = [] {
      Class k = objc_defineClass("NotifyTurnMark", NSObjectClass());
      objc::addMethod(
          k, "fire", +[](id self, SEL) {
            auto* m = static_cast<TurnMark*>(self);
            m->firedIn = RunLoop::main()->turns();
            if (m->then) m->then();
          });
      return k;
    }();
    return c;
  }
  TurnMark() : objc_object(cls()) {}
  uint64_t firedIn = 0;
  std::function<void()> then;
};

// What the observer's turns saw. Each call takes a while, as a settings load does, which
// gives the posting processes time to fill the queue again.
struct TurnLog {
  std::vector<uint64_t> turns;  // of each callback
  static void heard(CFNotificationCenterRef, void* observer, NSString*, const void*,
                    NSDictionary*) {
    static_cast<TurnLog*>(observer)->turns.push_back(RunLoop::main()->turns());
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
  }
};

// Other processes posting without pause: every turn of the main run loop does a bounded
// amount of notification work (one read of what is queued, one call per observer), so a
// timer due during the flood fires in the next turn while the flood goes on, a settle ends
// while it goes on, and the first turn after the flood's last post hears it.
TEST_F(NotifyTest, AFloodFromOtherProcessesLeavesEveryTurnItsTimers) {
  clk::useReal();
  TurnLog heard;
  CFNotificationCenterAddObserver(center(), &heard, &TurnLog::heard, str(kA), nullptr,
                                  CFNotificationSuspensionBehaviorCoalesce);
  constexpr int kFlooders = 4;
  constexpr double kCap = 20;  // a flooder that is never stopped ends here, and fails
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  std::vector<pid_t> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(stop[1]);
      const auto cap = std::chrono::steady_clock::now() + std::chrono::duration<double>(kCap);
      for (;;) {
        for (int j = 0; j < 64; ++j) post(kA);
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) ::_exit(0);  // told to stop
        if (std::chrono::steady_clock::now() > cap) ::_exit(3);
      }
    }
    flooders.push_back(pid);
  }
  ::close(stop[0]);
  RunLoop* loop = RunLoop::main();
  // The flood is on once the observer has heard it in a few turns.
  loop->runFor(kCap, [&] { return heard.turns.size() >= 3; });
  ASSERT_GE(heard.turns.size(), 3u);

  // A settle ends within the flood: after the passes that find the socket readable again.
  const uint64_t before = loop->turns();
  loop->settle();
  EXPECT_LE(loop->turns() - before, 3u);

  // A timer due now fires in the next turn; it stops the flood.
  Ref<TurnMark> mark = objc::make<TurnMark>();
  bool fired = false;
  mark->then = [&] {
    fired = true;
    ::close(stop[1]);
  };
  const uint64_t armed = loop->turns();
  loop->performAfter(mark.get(), objc::sel("fire"), nullptr, 0);
  loop->runFor(kCap, [&] { return fired; });
  ASSERT_TRUE(fired);
  EXPECT_LE(mark->firedIn, armed + 1);
  for (pid_t pid : flooders) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the flood was over before the timer fired";
  }

  // The flood is over; the first turn after a last post hears it, and then all is quiet.
  loop->settle();
  pid_t last = ::fork();
  if (last == 0) {
    post(kA);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(last, nullptr, 0), last);
  const uint64_t posted = loop->turns();
  heard.turns.clear();
  loop->runFor(kCap, [&] { return !heard.turns.empty(); });
  ASSERT_EQ(heard.turns.size(), 1u);
  EXPECT_EQ(heard.turns[0], posted + 1);
  loop->settle();
  EXPECT_EQ(heard.turns.size(), 1u);
}

}  // namespace
