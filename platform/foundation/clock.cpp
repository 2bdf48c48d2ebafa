/*
 * Reads time from the system clock or, once switched, from a stored value that callers move.
 */
#include "platform/foundation/clock.h"

#include <atomic>
#include <chrono>

namespace {

std::atomic<bool> gVirtual{false};
std::atomic<double> gVirtualNow{0};

}  // namespace

namespace clk {

double now() {
  if (gVirtual.load(std::memory_order_acquire)) return gVirtualNow.load(std::memory_order_acquire);
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}
bool isVirtual() {
  return gVirtual.load();
}
void useVirtual(double start) {
  // Stored before the flag, so a reader that sees the flag set cannot get the older time.
  gVirtualNow.store(start);
  gVirtual.store(true, std::memory_order_release);
}
void useReal() {
  gVirtual.store(false);
}
void setVirtual(double t) {
  double cur = gVirtualNow.load();
  // A failed exchange reloads `cur`, so if 9 lands before 7, the 7 is dropped; a NaN is too.
  while (t > cur && !gVirtualNow.compare_exchange_weak(cur, t)) {
  }
}

}  // namespace clk
