#include "platform/foundation/mainthread.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/corefoundation/notify.h"
#include "platform/foundation/runloop.h"
#include "platform/uikit/uiview.h"

namespace {

int mainThreadOnlyCalls = 0;

// A function whose rule is the main thread, as the deliverables' loaders and pages are.
void mainThreadOnly() {
  KLV_ASSERT_MAIN_THREAD();
  ++mainThreadOnlyCalls;
}

// Ways of running `call` off the main thread.
struct Elsewhere {
  const char* name;
  void (*run)(const std::function<void()>& call);
};
const Elsewhere kElsewhere[] = {
    {"a worker of the pool",
     [](const std::function<void()>& call) {
       RunLoop::startWorker(call);
       RunLoop::waitForWorkers();
     }},
    {"a thread of its own",
     [](const std::function<void()>& call) {
       std::thread t(call);
       t.join();
     }},
};

// Main-thread-only functions of the platform, and how the check names them.
struct MainOnly {
  const char* name;
  void (*call)();
  const char* function;  // a pattern for the name the failure line gives
};
const MainOnly kMainOnly[] = {
    {"a function of the caller's", [] { mainThreadOnly(); },
     "void \\{anonymous\\}::mainThreadOnly\\(\\) \\(platform/mainthread_test.cpp:[0-9]+\\)"},
    {"settling the main run loop", [] { RunLoop::main()->settle(); }, "RunLoop::settle\\(\\)"},
    {"advancing the main run loop", [] { RunLoop::main()->advanceTo(clk::now()); },
     "RunLoop::advanceTo\\(double\\)"},
    {"resetting the notify center", [] { notify::resetForTesting(); },
     "notify::resetForTesting\\(\\)"},
    {"setting the key window", [] { uikit::setKeyWindow(nullptr); },
     "uikit::setKeyWindow\\(UIWindow\\*\\)"},
};

class MainThreadCheckDeathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!KLV_MAIN_THREAD_CHECKS) GTEST_SKIP() << "the main-thread check is compiled out here";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    RunLoop::setMainThread();
  }
};

TEST_F(MainThreadCheckDeathTest, PassesOnTheMainThread) {
  mainThreadOnlyCalls = 0;
  for (const MainOnly& f : kMainOnly) f.call();
  EXPECT_EQ(mainThreadOnlyCalls, 1);
}

TEST_F(MainThreadCheckDeathTest, ACallFromAnotherThreadStopsTheProcessNamingTheFunction) {
  for (const MainOnly& f : kMainOnly) {
    for (const Elsewhere& where : kElsewhere) {
      SCOPED_TRACE(std::string(f.name) + " from " + where.name);
      EXPECT_DEATH(
          {
            RunLoop::setMainThread();
            where.run(f.call);
          },
          std::string("main-thread check failed: .*") + f.function +
              ".* was called on a thread that is not the main thread");
    }
  }
}

TEST_F(MainThreadCheckDeathTest, AnotherThreadMayRunItsOwnRunLoop) {
  // Only the main run loop is the main thread's: a thread settles and advances its own. (Not a
  // worker of the pool: a settle waits for the workers, the calling one among them.)
  bool ran = false;
  std::thread t([&] {
    RunLoop::current()->settle();
    RunLoop::current()->advanceTo(clk::now());
    ran = true;
  });
  t.join();
  EXPECT_TRUE(ran);
}

TEST_F(MainThreadCheckDeathTest, TheMainThreadMovesWithSetMainThread) {
  // The thread that declares itself main passes; the one it took over from no longer does,
  // until it declares itself again (before the other ends, so that no main loop is left
  // without its thread).
  std::promise<bool> declared;
  std::promise<void> reclaimed;
  std::thread other([&] {
    RunLoop::setMainThread();
    declared.set_value(mainthread::isCurrent());
    reclaimed.get_future().wait();
  });
  EXPECT_TRUE(declared.get_future().get());
  EXPECT_FALSE(mainthread::isCurrent());
  RunLoop::setMainThread();
  EXPECT_TRUE(mainthread::isCurrent());
  reclaimed.set_value();
  other.join();
}

}  // namespace
