// The main-thread check: one line at the entry of a function that may run on the main thread
// only, so that a call from another thread stops the process at once, naming the function,
// instead of racing with the main thread somewhere later.
//
//   void reloadSettings() {
//     KLV_ASSERT_MAIN_THREAD();
//     ...
//   }
//
// The main thread is the thread whose run loop is the main run loop (RunLoop::main()): the one
// a host declared with RunLoop::setMainThread(), else the first thread that asked for the main
// run loop. A check made before any thread asked counts as asking, so the checking thread
// becomes the main thread, as it would with its first look at the main run loop.
//
// The check is active in builds without NDEBUG and in every sanitizer build (the debug and
// test builds), and compiles to nothing in a release build: a function's rule is checked
// where the tests run, and costs nothing on a phone. KLV_MAIN_THREAD_CHECKS, defined to 0 or 1
// by the build, overrides that choice.
//
// On failure it writes one line to standard error ("main-thread check failed: FUNCTION
// (FILE:LINE) was called on a thread that is not the main thread") and aborts.
// Thread rule: the check itself may run on any thread; that is its point.
#pragma once

#ifndef KLV_MAIN_THREAD_CHECKS
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KLV_MAIN_THREAD_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KLV_MAIN_THREAD_CHECKS 1
#endif
#endif
#endif
#ifndef KLV_MAIN_THREAD_CHECKS
#ifdef NDEBUG
#define KLV_MAIN_THREAD_CHECKS 0
#else
#define KLV_MAIN_THREAD_CHECKS 1
#endif
#endif

namespace mainthread {

// Whether the calling thread is the main thread (see above: asking may make it the main one).
bool isCurrent();

// Writes the failure line for `function`, defined in `file` at `line`, and aborts.
[[noreturn]] void fail(const char* function, const char* file, int line);

}  // namespace mainthread

#if KLV_MAIN_THREAD_CHECKS
#define KLV_ASSERT_MAIN_THREAD()                                                                 \
  do {                                                                                           \
    if (!::mainthread::isCurrent()) ::mainthread::fail(__PRETTY_FUNCTION__, __FILE__, __LINE__); \
  } while (false)
#else
#define KLV_ASSERT_MAIN_THREAD() \
  do {                           \
  } while (false)
#endif
