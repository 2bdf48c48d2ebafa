#include "platform/corefoundation/notify.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/corefoundation/cf_files.h"
#include "platform/foundation/runloop.h"
#include "tests/corefoundation/test_root.h"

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

}  // namespace
