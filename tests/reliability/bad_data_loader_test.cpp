// The hook library's settings loader on every damaged domain file of the table, each in a
// process of its own: it loads twice (start-up, then a reload as on the change notification),
// and reports the settings it ended with, the schedule timer it armed and how many times it
// said the file cannot be read.
#include <gtest/gtest.h>

#include <mutex>

#include "hook/flags.h"
#include "hook/kelver.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "platform/foundation/system.h"
#include "tests/reliability/bad_data_cases.h"
#include "tests/reliability/child.h"
#include "tests/support/temp_dir.h"

namespace {

std::string rateName(NSString* rate) {
  if (isEqual(rate, kCTRegistrationDataRate2G)) return "2G";
  if (isEqual(rate, kCTRegistrationDataRate3G)) return "3G";
  if (isEqual(rate, kCTRegistrationDataRate4G)) return "4G";
  if (isEqual(rate, kCTRegistrationDataRateUnknown)) return "automatic";
  return "?";
}

std::string scheduleOf(const cal::Calendar& calendar) {
  std::string out;
  for (const PendingItem& p : RunLoop::main()->pending()) {
    if (p.selector != "changeWithInfo:") continue;
    auto* info = objc::as<NSDictionary>(p.userInfo.get());
    std::string value = info ? stringValue(info->objectForKey("Value")).value_or("?") : "?";
    out += (out.empty() ? "" : ", ") + value + " at " + calendar.format(p.due);
  }
  return out.empty() ? "none" : out;
}

// Loads the case's file as the hook library does and answers what it ended with.
std::string loadAndReport(const bad::Case& c, const std::string& root) {
  bad::becomeReader(c);
  sys::setDeviceRoot(root);
  RunLoop::setMainThread();
  cal::setSystemTimeZone("UTC");
  cal::Calendar utc("UTC");
  clk::useVirtual(*utc.dateFromLocal(2026, 1, 5, 12, 0, 0));
  std::mutex mutex;
  int unreadable = 0;
  std::string other;
  sys::setLogSink([&](const std::string& line) {
    std::lock_guard lock(mutex);
    if (line.find(bad::kCannotBeRead) != std::string::npos) {
      ++unreadable;
    } else if (line != "Day not found") {
      other += " [" + line + "]";
    }
  });
  for (int i = 0; i < 2; ++i) klv::loadKelvaneSettings(nullptr, nullptr, nullptr, nullptr, nullptr);
  sys::setLogSink(nullptr);

  klv::Flags& f = klv::flags();
  klv::Kelver* k = klv::Kelver::sharedInstance();
  bad::Expect got;
  got.enabled = klv::is(f.KLVEnabled);
  got.delay = f.lockDelay.load();
  got.onlyData = klv::is(f.onlyData);
  got.lockEnabled = klv::is(f.lockEnabledKLV);
  got.lockEDGE = klv::is(f.keepEDGE);
  got.charging = klv::is(f.ignoreCharging);
  got.minRate = rateName(k->minNetworkRate());
  got.maxRate = rateName(k->maxNetworkRate());
  got.schedule = c.expect.schedule == "unchecked" ? "unchecked" : scheduleOf(utc);
  return bad::describe(got) + " cannot-be-read=" + std::to_string(unreadable) + other;
}

TEST(BadStoredData, TheLoaderFallsBackOnTheDefaultsAndSaysSoOncePerRead) {
  for (const bad::Case& c : bad::cases()) {
    if (!bad::selected(c)) continue;
    SCOPED_TRACE(c.name);
    support::TempDir root;
    bad::prepareRoot(root.path(), c);
    rel::ChildResult r = rel::inChild([&] { return loadAndReport(c, root.path()); });
    EXPECT_EQ(r.status, 0) << "the loader's process did not end normally";
    EXPECT_EQ(r.report,
              bad::describe(c.expect) + " cannot-be-read=" + std::to_string(c.unreadable ? 2 : 0));
  }
}

}  // namespace
