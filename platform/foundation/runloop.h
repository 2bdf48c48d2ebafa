// Run loops with modes, one-shot timers, delayed and background performs, the main queue and
// file-descriptor sources. The process clock is in clock.h, the worker threads that run
// background performs in workerpool.h.
//
// With the virtual clock the host drives the main run loop: `settle()` runs everything that is
// due now, and `advanceTo(t)` moves time forward item by item. Time does not move while a
// worker started by a background perform is still running. With the real clock `runFor` and
// `runUntil` wait on the loop's wake-up descriptor and its sources.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/clock.h"
#include "platform/foundation/values.h"

enum class RunLoopMode { Default, Tracking };

class NSTimer;

// What is pending on a run loop, for hosts that inspect it.
struct PendingItem {
  std::string selector;
  std::string targetClass;
  id target = nullptr;  // not retained by the snapshot; compare only
  double due = 0;
  bool isTimer = false;
  Ref<> userInfo;
};

class RunLoop {
 public:
  // The main run loop (created for the first thread that asks, normally the host's main).
  static RunLoop* main();
  // The calling thread's run loop, created on demand.
  static RunLoop* current();
  // Makes the calling thread the main thread and its run loop the main one. Hosts call it
  // once, before anything else of the platform runs.
  static void setMainThread();
  static bool isMainThread();

  // ---- Scheduling (thread-safe) ----
  // Adds a timer in the default mode (one-shot).
  void addTimer(NSTimer* timer);
  // performSelector:withObject:afterDelay: on this loop.
  void performAfter(id target, SEL sel, id arg, double delay);
  // cancelPreviousPerformRequestsWithTarget:selector:object: for this loop.
  void cancelPerform(id target, SEL sel, id arg);
  // dispatch_async to this loop.
  void async(std::function<void()> work);
  // Calls `onReadable` on this loop whenever `fd` is readable. Answers a source token.
  int addSource(int fd, std::function<void()> onReadable);
  void removeSource(int token);

  // ---- Running ----
  RunLoopMode mode() const { return mode_.load(); }
  // While in a mode other than default, timers and delayed performs wait.
  void setMode(RunLoopMode m);
  // At most this many items run in one settle: a perform that keeps re-arming itself with no
  // delay would otherwise never let the loop rest.
  static constexpr size_t kSettleLimit = 1000000;
  // Runs everything due now (main-queue work, ready sources, due timers, finished workers),
  // repeatedly, until nothing is left and no worker runs, or until kSettleLimit items ran.
  // A source that is still readable after two passes in a row in which only sources ran is
  // fed from outside without pause (a flood of posts from other processes): the settle ends
  // there rather than with the flood, and the loop's next turn looks at it again. Answers the
  // number of items run.
  size_t settle();
  // Virtual clock: runs every item due up to `t` in due order, moving the clock to each item,
  // then moves the clock to `t` and settles.
  void advanceTo(double t);
  // Real clock: runs the loop for `seconds`, or until `stop()` answers true (checked after
  // every wake-up), or until `wake()`+`requestStop()`.
  void runFor(double seconds, const std::function<bool()>& stop = {});
  void requestStop();
  void wake();
  // Number of times the real-clock loop woke from waiting.
  uint64_t wakeups() const { return wakeups_.load(); }
  // Number of turns the loop has begun: a pass of `settle`, a round of `runFor` (due work,
  // then one look at the sources). What runs inside the same turn sees the same number, so
  // tests can tell what ran together and what waited.
  uint64_t turns() const { return turns_.load(); }
  // Earliest due time of a pending timer or perform, or a huge value when none.
  double nextDue() const;

  std::vector<PendingItem> pending() const;

  // ---- Worker threads (process-wide) ----
  // performSelectorInBackground:withObject: runs the selector on a worker thread.
  static void performInBackground(id target, SEL sel, id arg);
  // Runs `work` on a worker thread (never the calling one) that the settle logic waits for.
  // Workers come from a pool that grows whenever every thread of it is busy, so work never
  // waits for other work to end; a thread's run loop ends with each piece of work it runs.
  static void startWorker(std::function<void()> work);
  static int runningWorkers();
  // Blocks until no worker runs.
  static void waitForWorkers();

  ~RunLoop();

 private:
  struct Item {
    double due;
    uint64_t seq;
    Ref<> target;
    SEL sel;
    Ref<> arg;
    Ref<NSTimer> timer;  // set for timers
  };
  friend class NSTimer;
  RunLoop();
  void removeTimer(NSTimer* timer);
  bool runOneDue(double upTo);
  size_t drainQueue();
  size_t pollSources(int timeoutMs);
  void fire(Item& item);
  // Writes the wake-up descriptor when the loop waits, or is about to, in runFor.
  void wakeIfWaiting();

  mutable std::mutex mutex_;
  std::multimap<std::pair<double, uint64_t>, Item> items_;
  uint64_t seq_ = 0;
  std::vector<std::function<void()>> queue_;
  struct Source {
    int token;
    int fd;
    std::function<void()> onReadable;
  };
  std::vector<Source> sources_;
  // Descriptors of the sources: how many sources share each, and whether it is one epoll
  // cannot watch (a regular file), which is always readable.
  struct Watched {
    int sources = 0;
    bool alwaysReadable = false;
  };
  std::map<int, Watched> watched_;
  std::atomic<int> alwaysReadable_{0};  // sources on such descriptors
  int nextToken_ = 1;
  std::atomic<RunLoopMode> mode_{RunLoopMode::Default};
  int wakeFd_ = -1;
  // Watches the wake-up descriptor and every source's: one look at all of them is one call,
  // whatever their number.
  int epollFd_ = -1;
  std::atomic<bool> waiting_{false};
  // Counts timers, performs, async work and sources added, and mode changes.
  std::atomic<uint64_t> changes_{0};
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> wakeups_{0};
  std::atomic<uint64_t> turns_{0};
};

// A one-shot timer: fires once at its date, sending the action to the target with the timer
// as argument, while its run loop is in the default mode.
class NSTimer : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSTimer);
  NSTimer(double fireDate, id target, SEL action, id userInfo);
  static Ref<NSTimer> make(double fireDate, id target, SEL action, id userInfo) {
    return objc::make<NSTimer>(fireDate, target, action, userInfo);
  }
  bool isValid() const { return valid_.load(); }
  void invalidate();
  double fireDate() const { return fireDate_; }
  id userInfo() const { return userInfo_.get(); }
  id target() const { return target_.get(); }
  SEL action() const { return action_; }

 private:
  friend class RunLoop;
  double fireDate_;
  Ref<> target_;
  SEL action_;
  Ref<> userInfo_;
  std::atomic<bool> valid_{true};
  std::atomic<RunLoop*> loop_{nullptr};
};

// Sends `sel` to `target`, with `arg` when the method takes one object ("v@:@"), without it
// when it takes none ("v@:"): how a perform or timer calls its selector.
void performSelector(id target, SEL sel, id arg);

// dispatch_async(dispatch_get_main_queue(), work)
inline void dispatchMainAsync(std::function<void()> work) {
  RunLoop::main()->async(std::move(work));
}
