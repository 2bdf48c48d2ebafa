#include "platform/foundation/values.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "platform/foundation/runloop.h"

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

// C++ subclasses that declare no kind tag of their own: they carry their base's tag, and casts
// to them take the type-information path.
class PlainSubArray : public NSMutableArray {
 public:
  PlainSubArray() = default;
};
class PlainSubString : public NSString {
 public:
  PlainSubString() : NSString("sub") {}
};

// Which of the casts answer the object, one letter a target in the order of `casts` below:
// S string, N number, A array, a mutable array, D dictionary, d mutable dictionary, T date,
// X data, P the plain array subclass, Q the plain string subclass, R timer.
template <class T>
char castLetter(id obj, char letter) {
  T* fast = objc::as<T>(obj);
  // The tag test must agree with the type information on every object.
  EXPECT_EQ(fast, dynamic_cast<T*>(obj)) << letter;
  return fast ? letter : '-';
}

std::string casts(id obj) {
  return {castLetter<NSString>(obj, 'S'),      castLetter<NSNumber>(obj, 'N'),
          castLetter<NSArray>(obj, 'A'),       castLetter<NSMutableArray>(obj, 'a'),
          castLetter<NSDictionary>(obj, 'D'),  castLetter<NSMutableDictionary>(obj, 'd'),
          castLetter<NSDate>(obj, 'T'),        castLetter<NSData>(obj, 'X'),
          castLetter<PlainSubArray>(obj, 'P'), castLetter<PlainSubString>(obj, 'Q'),
          castLetter<NSTimer>(obj, 'R')};
}

TEST(Values, CheckedCastsAnswerExactlyTheClassAndItsBases) {
  struct Case {
    const char* what;
    Ref<> obj;
    const char* answers;
  } cases[] = {
      {"string", str("x"), "S----------"},
      {"number", num(1), "-N---------"},
      {"boolean", boolean(true), "-N---------"},
      {"array", NSArray::make(), "--A--------"},
      {"mutable array", NSMutableArray::make(), "--Aa-------"},
      {"dictionary", NSDictionary::make(), "----D------"},
      {"mutable dictionary", NSMutableDictionary::make(), "----Dd-----"},
      {"date", NSDate::at(0), "------T----"},
      {"data", NSData::make({1, 2}), "-------X---"},
      {"plain array subclass", objc::make<PlainSubArray>(), "--Aa----P--"},
      {"plain string subclass", objc::make<PlainSubString>(), "S--------Q-"},
      {"timer", NSTimer::make(0, nullptr, nullptr, nullptr), "----------R"},
      // alloc on a value class without a factory makes a bare object of that class.
      {"bare instance of a value class",
       Ref<>::adopt(objc::send<id>(NSString::runtimeClass(), "alloc")), "-----------"},
      {"root object", Ref<>::adopt(objc::send<id>(NSObjectClass(), "new")), "-----------"},
      {"class object", Ref<>(static_cast<id>(NSDictionary::runtimeClass())), "-----------"},
      {"nothing", nullptr, "-----------"},
  };
  for (const auto& c : cases) EXPECT_EQ(casts(c.obj.get()), c.answers) << c.what;
}

}  // namespace
