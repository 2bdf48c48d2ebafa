// A small stand-in device for the hook library's unit tests: virtual clock, time zone,
// radio, log capture and a recorder of every radio setter call.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hook/kelver.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"

class HookFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Local time of the fixture's zone.
  double local(int y, int mo, int d, int h, int mi, int s = 0) const;
  void useZone(const std::string& zone);
  void setRadio(ct::Rate max, std::vector<ct::Rate> supported, bool data);
  // "max 4G->2G", "data on->off", in call order since the last take.
  std::vector<std::string> takeSets();
  std::vector<std::string> takeLog();
  int countLog(const std::string& line);
  klv::Kelver* kelver() { return klv::Kelver::sharedInstance(); }
  // The pending timers and performs of the main run loop with that selector.
  std::vector<PendingItem> pendingOf(const std::string& selector) const;

  std::string zone_ = "UTC";

 private:
  std::mutex mutex_;
  std::vector<std::string> sets_;
  std::vector<std::string> log_;
};

// Holds the first thread other than the main one that traces a text starting with `prefix`,
// inside that trace, until release(): a test stops a worker at the point it names, lets the
// main thread act, then lets the worker go on. Installs the trace sink while it lives.
class WorkerLatch {
 public:
  explicit WorkerLatch(std::string prefix);
  ~WorkerLatch();  // releases a held worker and removes the sink
  WorkerLatch(const WorkerLatch&) = delete;
  WorkerLatch& operator=(const WorkerLatch&) = delete;
  // Waits (on the real clock, a few seconds at most) until a worker is held.
  bool waitUntilHeld();
  void release();

 private:
  std::string prefix_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool used_ = false, held_ = false, released_ = false;
};

// A dictionary from a list of key/value pairs.
Ref<NSMutableDictionary> dict(std::initializer_list<std::pair<const char*, Ref<>>> entries);
Ref<NSArray> tokens(std::initializer_list<const char*> days);
// A schedule record; a null argument leaves its key out.
Ref<NSMutableDictionary> program(const char* on, const char* off, Ref<NSArray> days);
