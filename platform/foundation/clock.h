// The process clock: one source of "now" for everything in the process, real or virtual.
//
// With the real clock, `now()` is the host's wall clock. With the virtual clock, time stands
// still until someone moves it: the main run loop moves it item by item in `advanceTo`, and
// a host may move it with `setVirtual`. A week of device time then passes in as long as the
// work in it takes, and a run gives the same results every time.
//
// Promise: `setVirtual` never moves the virtual clock backwards, even when two threads call
// it at once; `now()` answers whole values (never a torn or half-switched reading).
// Limits: the real clock is the wall clock, not a monotonic one, so it jumps when the host's
// time is set; only `useVirtual` may set the virtual clock back. Switching clocks does not
// touch what is already scheduled: pending timers keep due times of the clock they were
// scheduled with, so hosts switch before they schedule anything (tests switch in SetUp).
// Thread rule: every function may be called from any thread.
#pragma once

namespace clk {
// Seconds since 1970-01-01T00:00:00Z.
double now();
bool isVirtual();
// Switches the process to the virtual clock, starting at `start`.
void useVirtual(double start);
void useReal();
// Moves the virtual clock (never backwards); ignored with the real clock.
void setVirtual(double t);
}  // namespace clk
