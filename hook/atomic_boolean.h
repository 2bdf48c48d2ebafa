// The one-byte atomic boolean the hook library's records are made of. It holds only 0 or 1:
// several readers compare a flag with 1 rather than testing it for non-zero. The flags are
// shared by the main thread and the unlock restore's worker without locks.
#pragma once

#include <atomic>

#include "platform/foundation/values.h"

namespace klv {

using Flag = std::atomic<BOOL>;
static_assert(sizeof(Flag) == 1 && Flag::is_always_lock_free);

inline bool is(const Flag& f) {
  return f.load() == YES;
}
inline void set(Flag& f, bool v) {
  f.store(v ? YES : NO);
}

}  // namespace klv
