#include "platform/foundation/values.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

TEST(Values, StringIntValueFollowsTheLeadingNumberRule) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {{"42", 42},
               {"  -7x", -7},
               {"+3", 3},
               {"07:05", 7},
               {"abc", 0},
               {"", 0},
               {"\t 12 34", 12},
               {"- 5", 0},
               {"99999999999", INT_MAX},
               {"-99999999999", INT_MIN}};
  for (const auto& c : cases) EXPECT_EQ(str(c.text)->intValue(), c.value) << c.text;
}

TEST(Values, VersionStringsReadAsTheirLeadingDecimal) {
  struct Case {
    const char* text;
    float value;
  } cases[] = {{"6.1.3", 6.1f}, {"7.0", 7.0f}, {"8.1", 8.1f},
               {"x7", 0.0f},    {"10", 10.0f}, {"", 0.0f}};
  for (const auto& c : cases) EXPECT_FLOAT_EQ(str(c.text)->floatValue(), c.value) << c.text;
  EXPECT_LT(str("6.1.6")->floatValue(), 7.0f);
  EXPECT_FALSE(str("7.0")->floatValue() < 7.0f);
}

TEST(Values, BoolValueOfStringsAndNumbers) {
  for (const char* t : {"YES", "yes", "true", "T", "1", " 01", "+9"})
    EXPECT_TRUE(str(t)->boolValue()) << t;
  for (const char* t : {"NO", "false", "0", "", "x"}) EXPECT_FALSE(str(t)->boolValue()) << t;
  EXPECT_TRUE(boolValue(num(2)));
  EXPECT_FALSE(boolValue(num(0)));
  EXPECT_TRUE(boolValue(NSNumber::real(0.5)));
  EXPECT_FALSE(boolValue(nullptr));
  EXPECT_FALSE(boolValue(NSArray::make()));
  EXPECT_EQ(intValue(boolean(true)), 1);
}

TEST(Values, DeepCopyMakesNewContainersAndEqualityIsByValue) {
  auto inner = NSMutableDictionary::make();
  inner->setObject(str("07:00"), "onTime");
  auto arr = NSMutableArray::make({Ref<>(inner)});
  auto copy = deepCopy(arr.get(), true);
  EXPECT_TRUE(isEqual(copy.get(), arr.get()));
  auto* copiedArr = objc::as<NSMutableArray>(copy.get());
  ASSERT_NE(copiedArr, nullptr);
  objc::as<NSMutableDictionary>(copiedArr->objectAtIndex(0))->setObject(str("08:00"), "onTime");
  EXPECT_EQ(stringValue(inner->objectForKey("onTime")), "07:00");
  EXPECT_FALSE(isEqual(copy.get(), arr.get()));
}

TEST(Values, ArrayContainsComparesStringsByValue) {
  auto a = NSArray::make({str("kCTRegistrationDataRate2G")});
  EXPECT_TRUE(a->containsObject(str("kCTRegistrationDataRate2G")));
  EXPECT_FALSE(a->containsObject(str("kCTRegistrationDataRate3G")));
}

}  // namespace
