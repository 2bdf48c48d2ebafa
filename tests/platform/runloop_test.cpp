#include "platform/foundation/runloop.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records which selector ran on which object, in order.
struct Journal {
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& lines() {
    static std::vector<std::string> l;
    return l;
  }
  static void add(const std::string& s) {
    std::lock_guard lock(mutex());
    lines().push_back(s);
  }
  static std::vector<std::string> take() {
    std::lock_guard lock(mutex());
    return std::exchange(lines(), {});
  }
};

class Named : public objc_object {
 public:
  static Class cls() {
    static Class c = [] {
      Class k = objc_defineClass("RLNamed", NSObjectClass());
      objc::addMethod(
          k, "ping",
          +[](id self, SEL) { Journal::add(static_cast<Named*>(self)->name + ".ping"); });
      objc::addMethod(
          k, "pong",
          +[](id self, SEL) { Journal::add(static_cast<Named*>(self)->name + ".pong"); });
      objc::addMethod(
          k, "fired:", +[](id self, SEL, id timer) {
            auto* t = objc::as<NSTimer>(timer);
            Journal::add(static_cast<Named*>(self)->name +
                         ".fired:" + stringValue(t ? t->userInfo() : nullptr).value_or("?"));
          });
      objc::addMethod(
          k, "onWorker", +[](id self, SEL) {
            Journal::add(std::string("worker-on-main=") + (RunLoop::isMainThread() ? "yes" : "no"));
            dispatchMainAsync([] {
              Journal::add(std::string("async-on-main=") +
                           (RunLoop::isMainThread() ? "yes" : "no"));
            });
          });
      return k;
    }();
    return c;
  }
  explicit Named(std::string n) : objc_object(cls()), name(std::move(n)) {}
  std::string name;
};

class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunLoop::setMainThread();
    clk::useVirtual(1000.0);
    loop = RunLoop::main();
    loop->setMode(RunLoopMode::Default);
    Journal::take();
  }
  void TearDown() override {
    for (auto& p : loop->pending())
      loop->cancelPerform(p.target, sel_registerName(p.selector.c_str()), nullptr);
    loop->advanceTo(clk::now() + 1e7);
  }
  RunLoop* loop = nullptr;
  Ref<Named> a = objc::make<Named>("a");
  Ref<Named> b = objc::make<Named>("b");
};

TEST_F(RunLoopTest, CancelRemovesExactlyThatTargetAndSelector) {
  loop->performAfter(a.get(), sel_registerName("ping"), nullptr, 5);
  loop->performAfter(a.get(), sel_registerName("pong"), nullptr, 5);
  loop->performAfter(b.get(), sel_registerName("ping"), nullptr, 5);
  loop->performAfter(a.get(), sel_registerName("ping"), nullptr, 6);
  loop->cancelPerform(a.get(), sel_registerName("ping"), nullptr);
  loop->advanceTo(1010);
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"a.pong", "b.ping"}));
}

TEST_F(RunLoopTest, DueOrderAndEqualTimesInSchedulingOrder) {
  loop->performAfter(a.get(), sel_registerName("pong"), nullptr, 20);
  loop->performAfter(b.get(), sel_registerName("ping"), nullptr, 10);
  loop->performAfter(a.get(), sel_registerName("ping"), nullptr, 10);
  auto timer = NSTimer::make(1010, b.get(), sel_registerName("fired:"), str("t"));
  loop->addTimer(timer.get());
  loop->advanceTo(1015);
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"b.ping", "a.ping", "b.fired:t"}));
  EXPECT_FALSE(timer->isValid());
  EXPECT_DOUBLE_EQ(clk::now(), 1015);
  loop->advanceTo(1020);
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"a.pong"}));
}

TEST_F(RunLoopTest, TimersWaitWhileTheLoopIsInTrackingMode) {
  auto timer = NSTimer::make(1005, a.get(), sel_registerName("fired:"), str("x"));
  loop->addTimer(timer.get());
  loop->performAfter(b.get(), sel_registerName("ping"), nullptr, 5);
  loop->setMode(RunLoopMode::Tracking);
  loop->advanceTo(1100);
  EXPECT_TRUE(Journal::take().empty());
  ASSERT_EQ(loop->pending().size(), 2u);
  loop->setMode(RunLoopMode::Default);
  loop->settle();
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"a.fired:x", "b.ping"}));
}

TEST_F(RunLoopTest, InvalidatedTimerNeverFiresAndPendingShowsUserInfo) {
  auto timer = NSTimer::make(1100, a.get(), sel_registerName("fired:"), str("onTime"));
  loop->addTimer(timer.get());
  auto pending = loop->pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].selector, "fired:");
  EXPECT_EQ(pending[0].targetClass, "RLNamed");
  EXPECT_DOUBLE_EQ(pending[0].due, 1100);
  EXPECT_TRUE(pending[0].isTimer);
  EXPECT_EQ(stringValue(pending[0].userInfo.get()), "onTime");
  timer->invalidate();
  EXPECT_TRUE(loop->pending().empty());
  loop->advanceTo(1200);
  EXPECT_TRUE(Journal::take().empty());
}

TEST_F(RunLoopTest, BackgroundPerformRunsOnAWorkerAndTimeWaitsForIt) {
  RunLoop::performInBackground(a.get(), sel_registerName("onWorker"), nullptr);
  loop->settle();
  EXPECT_EQ(RunLoop::runningWorkers(), 0);
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"worker-on-main=no", "async-on-main=yes"}));
  EXPECT_DOUBLE_EQ(clk::now(), 1000);
}

TEST_F(RunLoopTest, WorkersThatWaitForEachOtherBothRun) {
  // The first waits for the second: a pool that made work wait for a free thread would hang.
  std::promise<void> second;
  std::shared_future<void> done = second.get_future().share();
  std::atomic<int> offMain{0};
  RunLoop::startWorker([&, done] {
    done.wait();
    if (!RunLoop::isMainThread()) ++offMain;
    dispatchMainAsync([] { Journal::add("first"); });
  });
  RunLoop::startWorker([&] {
    if (!RunLoop::isMainThread()) ++offMain;
    second.set_value();
  });
  loop->settle();
  EXPECT_EQ(RunLoop::runningWorkers(), 0);
  EXPECT_EQ(offMain.load(), 2);
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"first"}));
}

TEST_F(RunLoopTest, AWorkersRunLoopEndsWithItsWork) {
  // What a background perform schedules on its own thread's loop goes with the work, even
  // when the thread is kept for later work; its timers can still be invalidated.
  Ref<NSTimer> timer = NSTimer::make(2000, a.get(), sel_registerName("fired:"), str("w"));
  RunLoop::startWorker([&] {
    RunLoop::current()->performAfter(a.get(), sel_registerName("ping"), nullptr, 5);
    RunLoop::current()->addTimer(timer.get());
  });
  loop->settle();
  size_t leftOver = 99;
  RunLoop::startWorker([&] { leftOver = RunLoop::current()->pending().size(); });
  loop->settle();
  EXPECT_EQ(leftOver, 0u);
  timer->invalidate();
  EXPECT_FALSE(timer->isValid());
  loop->advanceTo(3000);
  EXPECT_TRUE(Journal::take().empty());
}

// Counts the threads of this process.
int threadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST_F(RunLoopTest, AForkBetweenWorkersEndsThePoolAndBothSidesRunWorkers) {
  RunLoop::performInBackground(a.get(), sel_registerName("onWorker"), nullptr);
  loop->settle();
  Journal::take();
  const int before = threadCount();  // with the pool's thread
  std::fflush(nullptr);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RunLoop::performInBackground(a.get(), sel_registerName("onWorker"), nullptr);
    RunLoop::main()->settle();
    bool ran =
        Journal::take() == std::vector<std::string>{"worker-on-main=no", "async-on-main=yes"};
    _exit(ran ? 0 : 1);
  }
  // The idle pool ended before the fork, so the process forked with no thread of the pool.
  EXPECT_LT(threadCount(), before);
  int status = -1;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "no worker ran in the child";
  RunLoop::performInBackground(a.get(), sel_registerName("onWorker"), nullptr);
  loop->settle();
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"worker-on-main=no", "async-on-main=yes"}));
}

// Two pipes, each with a source that notes its runs and drains what is there to read.
class RunLoopSources : public RunLoopTest {
 protected:
  void SetUp() override {
    RunLoopTest::SetUp();
    for (int* p : {first, second}) ASSERT_EQ(pipe2(p, O_NONBLOCK | O_CLOEXEC), 0);
  }
  void TearDown() override {
    for (int token : tokens) loop->removeSource(token);
    for (int* p : {first, second}) {
      close(p[0]);
      close(p[1]);
    }
    RunLoopTest::TearDown();
  }
  int watch(int fd, const std::string& name, std::function<void()> then = {}) {
    int token = loop->addSource(fd, [fd, name, then] {
      char buf[64];
      while (read(fd, buf, sizeof buf) > 0) {
      }
      Journal::add(name);
      if (then) then();
    });
    tokens.push_back(token);
    return token;
  }
  static void post(int* p) { ASSERT_EQ(write(p[1], "x", 1), 1); }
  int first[2] = {-1, -1};
  int second[2] = {-1, -1};
  std::vector<int> tokens;
};

TEST_F(RunLoopSources, ReadySourcesRunInTheOrderAdded) {
  watch(second[0], "second");
  watch(first[0], "first");
  loop->settle();
  EXPECT_TRUE(Journal::take().empty());  // nothing to read: nothing runs
  post(first);
  post(second);
  loop->settle();
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"second", "first"}));
  post(first);
  loop->settle();
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"first"}));
}

TEST_F(RunLoopSources, SourcesSharingADescriptorAndRemovedSources) {
  int one = watch(first[0], "one");
  watch(first[0], "two");
  int other = watch(second[0], "other");
  loop->removeSource(other);
  post(second);
  post(first);
  loop->settle();
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"one", "two"}));
  loop->removeSource(one);  // the descriptor stays watched for the other source on it
  post(first);
  loop->settle();
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"two"}));
}

TEST_F(RunLoopSources, WhatASourceMakesReadableRunsInTheSameSettle) {
  watch(first[0], "first", [this] { post(second); });
  watch(second[0], "second",
        [this] { loop->performAfter(a.get(), sel_registerName("ping"), nullptr, 0); });
  post(first);
  loop->settle();
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"first", "second", "a.ping"}));
}

TEST_F(RunLoopSources, ARegularFileIsAlwaysReadable) {
  char path[] = "/tmp/kelvane-runloop-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  int runs = 0;
  int token = loop->addSource(fd, [&] { ++runs; });
  clk::useReal();
  loop->runFor(5.0, [&] { return runs >= 2; });
  clk::useVirtual(1000.0);
  loop->removeSource(token);
  close(fd);
  EXPECT_GE(runs, 2);
}

TEST_F(RunLoopTest, ZeroDelayRunsAtTheNextTurn) {
  loop->performAfter(a.get(), sel_registerName("ping"), nullptr, 0);
  EXPECT_TRUE(Journal::take().empty());
  loop->settle();
  EXPECT_EQ(Journal::take(), (std::vector<std::string>{"a.ping"}));
}

TEST(RunLoopRealClock, AsyncWakesTheWaitingLoop) {
  RunLoop::setMainThread();
  clk::useReal();
  std::atomic<bool> ran{false};
  std::thread poster([&] { dispatchMainAsync([&] { ran = true; }); });
  RunLoop::main()->runFor(5.0, [&] { return ran.load(); });
  poster.join();
  EXPECT_TRUE(ran.load());
  clk::useVirtual(0);
}

}  // namespace
