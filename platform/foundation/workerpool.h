// The worker pool: the threads that run work off the calling thread, one piece at a time per
// thread, for background performs (RunLoop::startWorker and RunLoop::performInBackground,
// which add the autorelease pool and the end of the thread's run loop around each piece).
//
// Promise: work never runs on the thread that starts it, and never waits for other work to
// end: when every thread of the pool is busy, `start` makes another one, so work that waits for
// later work cannot hang. `running()` counts work started and not yet ended; reading 0 comes
// after the end of every piece of work, and after whatever that work wrote before it ended
// (the settle logic of the virtual clock relies on this to know that time may move).
// Limits: no order between pieces of work, no cancellation and no bound on the number of
// threads (as many as pieces of work ever ran at once). Threads are kept for later work and
// are never handed back while the process runs, with one exception: before a fork() with no
// work running, the idle threads end, so the process forks with no thread but its own. A
// forked child starts with an empty pool of its own; work running in the parent at the fork
// does not exist in the child.
// Thread rule: every function may be called from any thread; `waitUntilIdle()` never from
// work running in the pool (it would wait for itself).
#pragma once

#include <functional>

class WorkerPool {
 public:
  WorkerPool() = delete;
  // Runs `work` on a thread of the pool that is free, or on a new one when none is free.
  static void start(std::function<void()> work);
  // The number of pieces of work started and not yet ended.
  static int running();
  // Blocks until `running()` is 0. Watches for a short while before it sleeps: most work is
  // far shorter than a wake-up.
  static void waitUntilIdle();
};
