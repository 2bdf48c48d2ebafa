#include "fixture.h"

#include <chrono>

#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "platform/uikit/uidevice.h"

void HookFixture::SetUp() {
  RunLoop::setMainThread();
  clk::useVirtual(0);
  useZone("UTC");
  uidevice::setSystemVersion("8.1");
  setRadio(ct::Rate::R4G, {ct::Rate::R2G, ct::Rate::R3G, ct::Rate::R4G}, true);
  // The callback captures this fixture, so it must be detached before the fixture is destroyed.
  ct::setObserver([this](const ct::SetterCall& c) {
    std::lock_guard lock(mutex_);
    if (c.kind == ct::SetterCall::MaxRate) {
      sets_.push_back(std::string("max ") + ct::rateName(c.oldRate) + "->" +
                      ct::rateName(c.newRate));
    } else {
      sets_.push_back(std::string("data ") + (c.oldData ? "on" : "off") + "->" +
                      (c.newData ? "on" : "off"));
    }
  });
  sys::setLogSink([this](const std::string& line) {
    std::lock_guard lock(mutex_);
    log_.push_back(line);
  });
  // The Kelver instance outlives a single test, so a custom rate left by one would change the
  // next. Code 0 returns to automatic choice.
  kelver()->setMinNetworkRate(0);
  kelver()->setMaxNetworkRate(0);
}

void HookFixture::TearDown() {
  // Leave no armed timer behind for the next test.
  kelver()->setChangeWithDict(dict({{"programs", NSArray::make()}}).get());
  // Settling must come while the observer and sink are still attached, because the work it runs
  // may switch the radio or log.
  RunLoop::main()->settle();
  ct::setObserver(nullptr);
  sys::setLogSink(nullptr);
}

void HookFixture::useZone(const std::string& zone) {
  zone_ = zone;
  cal::setSystemTimeZone(zone);
}

double HookFixture::local(int y, int mo, int d, int h, int mi, int s) const {
  // The result is dereferenced unchecked, so the arguments must name a time the calendar can
  // convert.
  return *cal::Calendar(zone_).dateFromLocal(y, mo, d, h, mi, s);
}

void HookFixture::setRadio(ct::Rate max, std::vector<ct::Rate> supported, bool data) {
  ct::setRadio(ct::RadioState{max, std::move(supported), data});
}

std::vector<std::string> HookFixture::takeSets() {
  std::lock_guard lock(mutex_);
  return std::exchange(sets_, {});
}

std::vector<std::string> HookFixture::takeLog() {
  std::lock_guard lock(mutex_);
  return std::exchange(log_, {});
}

int HookFixture::countLog(const std::string& line) {
  std::lock_guard lock(mutex_);
  int n = 0;
  // Compares whole lines and leaves the log in place, so several counts can follow one action.
  for (const auto& l : log_) n += l == line;
  return n;
}

std::vector<PendingItem> HookFixture::pendingOf(const std::string& selector) const {
  std::vector<PendingItem> out;
  for (auto& p : RunLoop::main()->pending()) {
    if (p.selector == selector) out.push_back(p);
  }
  return out;
}

WorkerLatch::WorkerLatch(std::string prefix) : prefix_(std::move(prefix)) {
  sys::setTraceSink([this](const std::string& text) {
    if (RunLoop::isMainThread() || text.rfind(prefix_, 0) != 0) return;
    std::unique_lock lock(mutex_);
    if (used_) return;
    used_ = held_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  });
}

WorkerLatch::~WorkerLatch() {
  release();
  RunLoop::waitForWorkers();
  sys::setTraceSink(nullptr);
}

bool WorkerLatch::waitUntilHeld() {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return held_; });
}

void WorkerLatch::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  cv_.notify_all();
}

Ref<NSMutableDictionary> dict(std::initializer_list<std::pair<const char*, Ref<>>> entries) {
  auto d = NSMutableDictionary::make();
  for (const auto& [k, v] : entries) d->setObject(v.get(), k);
  return d;
}

Ref<NSArray> tokens(std::initializer_list<const char*> days) {
  std::vector<Ref<>> items;
  for (const char* d : days) items.emplace_back(str(d));
  return NSArray::make(std::move(items));
}

Ref<NSMutableDictionary> program(const char* on, const char* off, Ref<NSArray> days) {
  auto r = NSMutableDictionary::make();
  if (on) r->setObject(str(on), "onTime");
  if (off) r->setObject(str(off), "offTime");
  if (days) r->setObject(days.get(), "days");
  return r;
}
