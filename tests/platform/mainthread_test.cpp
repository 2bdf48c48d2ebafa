#include "platform/foundation/mainthread.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "platform/foundation/runloop.h"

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
  mainThreadOnly();
  EXPECT_EQ(mainThreadOnlyCalls, 1);
}

TEST_F(MainThreadCheckDeathTest, ACallFromAnotherThreadStopsTheProcessNamingTheFunction) {
  for (const Elsewhere& where : kElsewhere) {
    SCOPED_TRACE(where.name);
    EXPECT_DEATH(
        {
          RunLoop::setMainThread();
          where.run(mainThreadOnly);
        },
        "main-thread check failed: void \\{anonymous\\}::mainThreadOnly\\(\\) "
        "\\(platform/mainthread_test.cpp:[0-9]+\\) was called on a thread that is not the main "
        "thread");
  }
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
