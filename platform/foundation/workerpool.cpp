#include "platform/foundation/workerpool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// How long a thread waiting for the workers to end watches them before it sleeps: the work of
// a background perform is mostly far shorter, and being woken costs more than watching.
constexpr auto kWorkerWatch = std::chrono::microseconds(100);

inline void relaxCpu() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The worker pool. `running` counts work started and not yet ended (queued or running); a
// thread of the pool waits in `work` while nothing is queued.
struct Workers {
  std::mutex mutex;
  std::condition_variable idle;  // running fell to 0
  std::condition_variable work;  // something was queued
  int running = 0;
  std::atomic<int> runningNow{0};  // `running`, for watching it without the lock
  int waiting = 0;                 // threads waiting for work
  int starting = 0;                // threads made that have not looked at the queue yet
  bool retiring = false;           // threads waiting for work end instead
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
};

Workers* gWorkers = nullptr;

// When no work runs, the pool's threads end before a fork, so that a process that forks
// between background performs forks with no thread but its own, as it would without a pool.
// The lock held across fork() keeps the pool's state whole; a forked child has none of the
// parent's threads and starts with an empty pool of its own.
void beforeFork() {
  Workers* w = gWorkers;
  std::unique_lock lock(w->mutex);
  if (w->running == 0 && !w->threads.empty()) {
    w->retiring = true;
    w->work.notify_all();
    std::vector<std::thread> threads;
    threads.swap(w->threads);
    lock.unlock();
    for (std::thread& t : threads) t.join();
    lock.lock();
    w->retiring = false;
  }
  lock.release();  // unlocked after the fork
}
void afterForkInParent() {
  gWorkers->mutex.unlock();
}
void afterForkInChild() {
  gWorkers = new Workers;  // the parent's pool is left as it was, unused
}

Workers& workers() {
  static const bool made = [] {
    gWorkers = new Workers;  // lives for the whole process
    ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
    return true;
  }();
  (void)made;
  return *gWorkers;
}

void workerMain() {
  Workers* w = &workers();
  std::unique_lock lock(w->mutex);
  --w->starting;
  for (;;) {
    ++w->waiting;
    w->work.wait(lock, [&] { return !w->queue.empty() || w->retiring; });
    --w->waiting;
    if (w->queue.empty()) return;  // the pool retires
    std::function<void()> work = std::move(w->queue.front());
    w->queue.pop_front();
    lock.unlock();
    work();
    work = nullptr;  // what the work holds goes before it counts as ended
    lock.lock();
    w->runningNow.store(--w->running, std::memory_order_release);
    if (w->running == 0) w->idle.notify_all();
  }
}

}  // namespace

void WorkerPool::start(std::function<void()> work) {
  Workers& w = workers();
  std::lock_guard lock(w.mutex);
  w.runningNow.store(++w.running, std::memory_order_release);
  w.queue.push_back(std::move(work));
  // Every piece of queued work has a thread of its own to run it: a waiting one, or a new one.
  if (w.queue.size() > static_cast<size_t>(w.waiting + w.starting)) {
    ++w.starting;
    w.threads.emplace_back(workerMain);
  } else {
    w.work.notify_one();
  }
}

int WorkerPool::running() {
  // Reading 0 here follows the end of every worker's work, and whatever it posted.
  return workers().runningNow.load(std::memory_order_acquire);
}

void WorkerPool::waitUntilIdle() {
  Workers& w = workers();
  const auto until = std::chrono::steady_clock::now() + kWorkerWatch;
  while (w.runningNow.load(std::memory_order_acquire) != 0 &&
         std::chrono::steady_clock::now() < until) {
    relaxCpu();
  }
  std::unique_lock lock(w.mutex);
  w.idle.wait(lock, [&] { return w.running == 0; });
}
