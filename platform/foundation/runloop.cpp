#include "platform/foundation/runloop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>

#include "platform/foundation/mainthread.h"
#include "platform/foundation/workerpool.h"

namespace {

std::atomic<RunLoop*> gMain{nullptr};
std::atomic<std::thread::id> gMainThread{};

}  // namespace

// ---- Selector dispatch for performs and timers ----

void performSelector(id target, SEL sel, id arg) {
  if (!target) return;
  const char* types = class_getMethodTypes(target->isa(), sel);
  if (!types) {
    objc::fatal(std::string("perform of -[") + class_getName(target->isa()) + " " +
                sel_getName(sel) + "]: unrecognized selector");
  }
  std::string t = objc::normalizeEncoding(types);
  if (t == "v@:") {
    objc::send<void>(target, sel);
  } else if (t == "v@:@") {
    objc::send<void, id>(target, sel, arg);
  } else if (t == "@@:") {
    objc::send<id>(target, sel);
  } else if (t == "@@:@") {
    objc::send<id, id>(target, sel, arg);
  } else if (t == "c@:") {
    objc::send<BOOL>(target, sel);
  } else {
    objc::fatal(std::string("perform of -[") + class_getName(target->isa()) + " " +
                sel_getName(sel) + "]: a perform cannot pass arguments of type \"" + t + "\"");
  }
}

// ---- RunLoop ----

RunLoop::RunLoop() {
  wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epollFd_ >= 0 && wakeFd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = wakeFd_;
    epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev);
  }
}

RunLoop::~RunLoop() {
  // Timers still pending here can no longer be removed from this loop by invalidating them.
  for (auto& [key, item] : items_) {
    if (item.timer) {
      RunLoop* self = this;
      item.timer->loop_.compare_exchange_strong(self, nullptr);
    }
  }
  if (epollFd_ >= 0) close(epollFd_);
  if (wakeFd_ >= 0) close(wakeFd_);
}

void RunLoop::setMainThread() {
  RunLoop* loop = current();
  gMainThread.store(std::this_thread::get_id());
  gMain.store(loop);
}

bool RunLoop::isMainThread() {
  return gMainThread.load() == std::this_thread::get_id();
}

RunLoop* RunLoop::main() {
  RunLoop* m = gMain.load();
  if (m) return m;
  // Nobody declared a main thread: the first thread that asks becomes it.
  RunLoop* expected = nullptr;
  RunLoop* mine = current();
  if (gMain.compare_exchange_strong(expected, mine)) {
    gMainThread.store(std::this_thread::get_id());
    return mine;
  }
  return expected;
}

namespace {

// A thread's loop ends with its thread, except the main loop, which lives as long as the
// process so that nothing torn down at exit finds it gone.
struct LoopHolder {
  RunLoop* loop = nullptr;
  ~LoopHolder() { end(); }
  void end() {
    if (loop != gMain.load()) delete loop;
    loop = nullptr;
  }
};

LoopHolder& threadLoop() {
  thread_local LoopHolder holder;
  return holder;
}

}  // namespace

RunLoop* RunLoop::current() {
  LoopHolder& holder = threadLoop();
  if (!holder.loop) holder.loop = new RunLoop;
  return holder.loop;
}

void RunLoop::addTimer(NSTimer* timer) {
  if (!timer || !timer->isValid()) return;
  {
    std::lock_guard lock(mutex_);
    timer->loop_.store(this);
    Item item{timer->fireDate(), ++seq_,  Ref<>(timer->target()),
              timer->action(),   Ref<>(), Ref<NSTimer>(timer)};
    items_.emplace(std::pair{item.due, item.seq}, std::move(item));
  }
  changes_.fetch_add(1);
  wakeIfWaiting();
}

void RunLoop::removeTimer(NSTimer* timer) {
  std::vector<Item> removed;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
      if (it->second.timer.get() == timer) {
        removed.push_back(std::move(it->second));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void RunLoop::performAfter(id target, SEL sel, id arg, double delay) {
  if (!target) return;
  if (!(delay > 0)) delay = 0;  // negative and NaN delays mean "at the next turn"
  {
    std::lock_guard lock(mutex_);
    Item item{clk::now() + delay, ++seq_, Ref<>(target), sel, Ref<>(arg), Ref<NSTimer>()};
    items_.emplace(std::pair{item.due, item.seq}, std::move(item));
  }
  changes_.fetch_add(1);
  wakeIfWaiting();
}

void RunLoop::cancelPerform(id target, SEL sel, id arg) {
  std::vector<Item> removed;
  {
    std::lock_guard lock(mutex_);
    for (auto it = items_.begin(); it != items_.end();) {
      const Item& item = it->second;
      if (!item.timer && item.target.get() == target && item.sel == sel &&
          isEqual(item.arg.get(), arg)) {
        removed.push_back(std::move(it->second));
        it = items_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void RunLoop::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  changes_.fetch_add(1);
  wakeIfWaiting();
}

int RunLoop::addSource(int fd, std::function<void()> onReadable) {
  int token;
  {
    std::lock_guard lock(mutex_);
    token = nextToken_++;
    sources_.push_back(Source{token, fd, std::move(onReadable)});
    Watched& w = watched_[fd];
    if (w.sources++ == 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      // epoll refuses regular files, which poll() always finds readable: such a source is
      // run on every look. Any other refusal (a bad descriptor) leaves it never readable.
      if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EPERM) {
        w.alwaysReadable = true;
      }
    }
    if (w.alwaysReadable) alwaysReadable_.fetch_add(1);
  }
  changes_.fetch_add(1);
  // A waiting loop watches the new descriptor at once; it wakes to run what is due anew.
  wakeIfWaiting();
  return token;
}

void RunLoop::removeSource(int token) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [token](const Source& s) { return s.token == token; });
  if (it == sources_.end()) return;
  auto w = watched_.find(it->fd);
  if (w != watched_.end()) {
    if (w->second.alwaysReadable) alwaysReadable_.fetch_sub(1);
    if (--w->second.sources == 0) {
      if (!w->second.alwaysReadable) epoll_ctl(epollFd_, EPOLL_CTL_DEL, it->fd, nullptr);
      watched_.erase(w);
    }
  }
  sources_.erase(it);
}

void RunLoop::setMode(RunLoopMode m) {
  mode_.store(m);
  changes_.fetch_add(1);
  wakeIfWaiting();
}

void RunLoop::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  ssize_t n = write(wakeFd_, &one, sizeof one);
  (void)n;
}

void RunLoop::wakeIfWaiting() {
  // runFor sets waiting_ before it looks for work under the mutex; whoever changed that work
  // under the mutex and then finds waiting_ unset changed it before the look, which sees it.
  if (waiting_.load()) wake();
}

void RunLoop::requestStop() {
  stop_.store(true);
  wake();
}

double RunLoop::nextDue() const {
  std::lock_guard lock(mutex_);
  return items_.empty() ? std::numeric_limits<double>::infinity() : items_.begin()->first.first;
}

std::vector<PendingItem> RunLoop::pending() const {
  std::lock_guard lock(mutex_);
  std::vector<PendingItem> out;
  out.reserve(items_.size());
  for (const auto& [key, item] : items_) {
    PendingItem p;
    p.selector = sel_getName(item.sel);
    p.targetClass = item.target ? class_getName(item.target->isa()) : "nil";
    p.target = item.target.get();
    p.due = item.due;
    p.isTimer = static_cast<bool>(item.timer);
    if (item.timer) p.userInfo = Ref<>(item.timer->userInfo());
    out.push_back(std::move(p));
  }
  return out;
}

void RunLoop::fire(Item& item) {
  objc::AutoreleasePool pool;
  if (item.timer) {
    Ref<NSTimer> timer = item.timer;
    if (!timer->isValid()) return;
    performSelector(timer->target(), timer->action(), timer.get());
    timer->valid_.store(false);  // one-shot: spent once it has fired
    timer->loop_.store(nullptr);
    return;
  }
  performSelector(item.target.get(), item.sel, item.arg.get());
}

bool RunLoop::runOneDue(double upTo) {
  if (mode_.load() != RunLoopMode::Default) return false;
  Item item;
  {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return false;
    auto it = items_.begin();
    if (it->first.first > upTo) return false;
    item = std::move(it->second);
    items_.erase(it);
  }
  fire(item);
  return true;
}

size_t RunLoop::drainQueue() {
  std::vector<std::function<void()>> work;
  {
    std::lock_guard lock(mutex_);
    work.swap(queue_);
  }
  for (auto& w : work) {
    objc::AutoreleasePool pool;
    w();
  }
  return work.size();
}

size_t RunLoop::pollSources(int timeoutMs) {
  if (alwaysReadable_.load() > 0) timeoutMs = 0;
  constexpr int kMaxEvents = 64;  // more ready descriptors are found by the next look
  epoll_event events[kMaxEvents];
  int n = epollFd_ < 0 ? 0 : ::epoll_wait(epollFd_, events, kMaxEvents, timeoutMs);
  if (n < 0) n = 0;
  std::vector<int> ready;
  for (int i = 0; i < n; ++i) {
    if (events[i].data.fd == wakeFd_) {
      uint64_t v;
      ssize_t r = read(wakeFd_, &v, sizeof v);
      (void)r;
    } else {
      ready.push_back(events[i].data.fd);
    }
  }
  if (ready.empty() && alwaysReadable_.load() == 0) return 0;
  // Ready sources run in the order they were added; one removed meanwhile does not run.
  std::vector<std::function<void()>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& s : sources_) {
      auto w = watched_.find(s.fd);
      bool always = w != watched_.end() && w->second.alwaysReadable;
      if (always || std::find(ready.begin(), ready.end(), s.fd) != ready.end()) {
        handlers.push_back(s.onReadable);
      }
    }
  }
  for (auto& handler : handlers) {
    objc::AutoreleasePool pool;
    handler();
  }
  return handlers.size();
}

size_t RunLoop::settle() {
  if (this == gMain.load()) KLV_ASSERT_MAIN_THREAD();
  size_t total = 0;
  // Passes in a row that ran source handlers and nothing else.
  int sourcesOnly = 0;
  while (total < kSettleLimit) {
    // Quiet means a whole pass ran nothing and no worker ran when it began: whatever an ended
    // worker posted was there for the pass to find, and running nothing, the pass started no
    // worker.
    const bool noWorkers = runningWorkers() == 0;
    turns_.fetch_add(1, std::memory_order_relaxed);
    size_t n = drainQueue();
    const size_t sources = pollSources(0);
    while (total + n + sources < kSettleLimit && runOneDue(clk::now())) ++n;
    total += n + sources;
    sourcesOnly = n == 0 && sources > 0 ? sourcesOnly + 1 : 0;
    // A source still readable after its handler ran in the pass before, with nothing else
    // to do, is fed from outside (another process posting without pause): it is looked at
    // again by the next turn of the loop, and this settle is over.
    if (sourcesOnly >= 2 && noWorkers) break;
    if (n + sources > 0) continue;
    if (noWorkers) break;
    waitForWorkers();
  }
  return total;
}

void RunLoop::advanceTo(double t) {
  if (this == gMain.load()) KLV_ASSERT_MAIN_THREAD();
  bool quiet = settle() < kSettleLimit;
  uint64_t seen = changes_.load();
  for (;;) {
    double due;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty() || mode_.load() != RunLoopMode::Default) break;
      due = items_.begin()->first.first;
    }
    if (due > t) break;
    clk::setVirtual(due);
    runOneDue(due);
    quiet = settle() < kSettleLimit;
    seen = changes_.load();
  }
  clk::setVirtual(t);
  // After a settle that ended quiet, with nothing scheduled since and no worker running,
  // moving the clock to `t` gives the loop nothing to do: whatever is left is due after `t`.
  if (!quiet || changes_.load() != seen || runningWorkers() > 0) settle();
}

void RunLoop::runFor(double seconds, const std::function<bool()>& stop) {
  if (this == gMain.load()) KLV_ASSERT_MAIN_THREAD();
  stop_.store(false);
  double deadline = clk::now() + seconds;
  for (;;) {
    turns_.fetch_add(1, std::memory_order_relaxed);
    drainQueue();
    while (runOneDue(clk::now())) {
    }
    drainQueue();
    if (stop && stop()) return;
    if (stop_.exchange(false)) return;
    double now = clk::now();
    if (now >= deadline) return;
    // From here on a scheduling call writes the wake-up descriptor; what was scheduled before
    // is found by the look below, under the same mutex.
    waiting_.store(true);
    double wait = deadline - now;
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) wait = 0;
      if (mode_.load() == RunLoopMode::Default && !items_.empty()) {
        wait = std::min(wait, items_.begin()->first.first - now);
      }
    }
    if (stop_.load()) wait = 0;
    int ms = wait <= 0 ? 0 : static_cast<int>(std::min(wait * 1000.0 + 1.0, 3600000.0));
    if (ms > 0) {
      size_t ran = pollSources(ms);
      wakeups_.fetch_add(1);
      (void)ran;
    } else {
      pollSources(0);
    }
    waiting_.store(false);
  }
}

// ---- Workers ----

void RunLoop::startWorker(std::function<void()> work) {
  WorkerPool::start([work = std::move(work)]() mutable {
    {
      objc::AutoreleasePool pool;
      work();
      work = nullptr;  // what the work holds goes before it counts as ended
    }
    threadLoop().end();  // as it would end with a thread of its own
  });
}

void RunLoop::performInBackground(id target, SEL sel, id arg) {
  if (!target) return;
  Ref<> t(target), a(arg);
  startWorker([t, sel, a] { performSelector(t.get(), sel, a.get()); });
}

int RunLoop::runningWorkers() {
  return WorkerPool::running();
}

void RunLoop::waitForWorkers() {
  WorkerPool::waitUntilIdle();
}

// ---- NSTimer ----

Class NSTimer::runtimeClass() {
  static Class cls = [] {
    Class c = objc_defineClass(kClassName, NSObjectClass());
    objc::addMethod(
        c, "isValid",
        +[](id self, SEL) -> BOOL { return static_cast<NSTimer*>(self)->isValid() ? YES : NO; });
    objc::addMethod(
        c, "invalidate", +[](id self, SEL) { static_cast<NSTimer*>(self)->invalidate(); });
    objc::addMethod(
        c, "userInfo", +[](id self, SEL) -> id { return static_cast<NSTimer*>(self)->userInfo(); });
    return c;
  }();
  return cls;
}

NSTimer::NSTimer(double fireDate, id target, SEL action, id userInfo)
    : objc_object(runtimeClass()),
      fireDate_(fireDate),
      target_(target),
      action_(action),
      userInfo_(userInfo) {}

void NSTimer::invalidate() {
  valid_.store(false);
  if (RunLoop* loop = loop_.exchange(nullptr)) loop->removeTimer(this);
}
