// A schedule page's change applies to the record it shows only while the store holds that
// record as it was read: compared as stored, bit for bit and kind for kind, not as numbers.
// A record holding a value no page writes (a NaN another tool stored) is still the record
// the page shows once the file has been written again; a change elsewhere that only a
// comparison of numbers would miss is still a change.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "common/keys.h"
#include "platform/corefoundation/preferences.h"
#include "settings/settings_store.h"
#include "tests/corefoundation/test_root.h"

namespace {

using kelvane::store::ProgramsChange;
using kelvane::store::Stored;

Ref<NSDictionary> record(const char* on, Ref<> extra) {
  return NSDictionary::make({{kelvane::kOnTime, str(on)},
                             {kelvane::kOffTime, str("08:00")},
                             {kelvane::kDays, NSArray::make({str("M")})},
                             {"weight", extra}});
}

Ref<> nanWithBits(uint64_t bits) {
  return NSNumber::real(std::bit_cast<double>(bits));
}

bool storePrograms(Ref<> records) {
  return prefs::writeDomain(kelvane::kDomain,
                            NSDictionary::make({{kelvane::kPrograms, std::move(records)}}));
}

class StoredRecordsTest : public DeviceRootTest {};

TEST_F(StoredRecordsTest, AChangeAppliesToTheRecordAsStoredBitForBit) {
  const uint64_t quietNaN = 0x7ff8000000000001;
  const struct {
    const char* name;
    Ref<> extra;                      // a value of the record a page never writes
    std::function<void()> meanwhile;  // another writer, between the page's read and write
    Stored want;
  } cases[] = {
      {"a NaN, the file written again since", nanWithBits(quietNaN),
       [] {
         prefs::writeDomain(kelvane::kDomain, NSDictionary::make({{"other", num(1)}}));
       },
       Stored::Yes},
      {"a NaN whose bits changed elsewhere", nanWithBits(quietNaN),
       [&] { storePrograms(NSArray::make({record("07:00", nanWithBits(quietNaN + 1))})); },
       Stored::ChangedElsewhere},
      {"true that became 1 elsewhere", boolean(true),
       [] { storePrograms(NSArray::make({record("07:00", num(1))})); }, Stored::ChangedElsewhere},
      {"an integer that became a real elsewhere", num(2),
       [] { storePrograms(NSArray::make({record("07:00", NSNumber::real(2.0))})); },
       Stored::ChangedElsewhere},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(storePrograms(NSArray::make({record("07:00", c.extra)})));
    Ref<NSMutableArray> shown = kelvane::store::programsOf(kelvane::store::readSettings().get());
    ASSERT_EQ(shown->count(), 1u);
    c.meanwhile();
    Ref<> retimed = record("09:00", c.extra);
    Stored done = kelvane::store::storePrograms(
        ProgramsChange::replace(0, Ref<>(shown->objectAtIndex(0)), retimed));
    EXPECT_EQ(done, c.want);
    auto* programs =
        objc::as<NSArray>(prefs::readDomain(kelvane::kDomain)->objectForKey(kelvane::kPrograms));
    ASSERT_NE(programs, nullptr);
    auto* now = objc::as<NSDictionary>(programs->objectAtIndex(0));
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(stringValue(now->objectForKey(kelvane::kOnTime)),
              c.want == Stored::Yes ? "09:00" : "07:00");
  }
}

}  // namespace
