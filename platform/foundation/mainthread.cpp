#include "platform/foundation/mainthread.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/runloop.h"

namespace mainthread {

bool isCurrent() {
  RunLoop::main();  // when no thread has asked yet, the calling one becomes the main thread
  return RunLoop::isMainThread();
}

void fail(const char* function, const char* file, int line) {
  // The folder and the file name are enough to find it; build paths are long.
  std::string_view path(file);
  size_t cut = path.rfind('/');
  if (cut != std::string_view::npos && cut > 0) cut = path.rfind('/', cut - 1);
  if (cut != std::string_view::npos) path.remove_prefix(cut + 1);
  std::fprintf(stderr,
               "main-thread check failed: %s (%.*s:%d) was called on a thread that is not the "
               "main thread\n",
               function, static_cast<int>(path.size()), path.data(), line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace mainthread
