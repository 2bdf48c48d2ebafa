// Property-list values as runtime objects: strings, numbers, arrays, dictionaries, dates and
// data, with the conversions the hosts and deliverables use. Immutable values may be shared
// across threads by reference count; the mutable subclasses are owned by one thread until
// they are published.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/runtime.h"

using objc::Ref;

// The root class; `alloc`, `init`, `respondsToSelector:` and `new` live on it.
Class NSObjectClass();

// The kind tags of the value classes (objc::KindRange): each mutable class follows its
// immutable base, so the base's range covers both.
enum class ValueTag : uint8_t {
  String = 1,
  Number,
  Array,
  MutableArray,
  Dictionary,
  MutableDictionary,
  Date,
  Data,
};
inline constexpr uint8_t tagOf(ValueTag t) {
  return static_cast<uint8_t>(t);
}

// Declares the runtime class of a C++ value class.
#define KLV_RUNTIME_CLASS(Name) \
  static Class runtimeClass();  \
  static constexpr const char* kClassName = #Name

class NSString : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSString);
  explicit NSString(std::string s)
      : objc_object(runtimeClass(), tagOf(ValueTag::String)), value_(std::move(s)) {}
  static Ref<NSString> make(std::string s) { return objc::make<NSString>(std::move(s)); }
  const std::string& str() const { return value_; }
  // NSString's rules: leading blanks, optional sign, leading digits, else 0 (clamped).
  int intValue() const;
  long long longLongValue() const;
  // The same rule applied to any text, without making a string object.
  static int intValueOf(std::string_view text);
  static long long longLongValueOf(std::string_view text);
  // The leading decimal number, so "6.1.3" reads 6.1; 0 when there is none.
  float floatValue() const;
  double doubleValue() const;
  // YES on a leading Y, y, T, t or non-zero digit after blanks, a sign and zeros.
  bool boolValue() const;

 private:
  std::string value_;
};

class NSNumber : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSNumber);
  enum class Kind { Boolean, Integer, Real };
  static Ref<NSNumber> boolean(bool b);
  static Ref<NSNumber> integer(long long v);
  static Ref<NSNumber> real(double v);
  Kind kind() const { return kind_; }
  bool boolValue() const;
  int intValue() const;  // truncates like the platform's intValue
  long long longLongValue() const;
  double doubleValue() const;
  float floatValue() const { return static_cast<float>(doubleValue()); }

  NSNumber(Kind k, long long i, double d)
      : objc_object(runtimeClass(), tagOf(ValueTag::Number)), kind_(k), integer_(i), real_(d) {}

 private:
  Kind kind_;
  long long integer_;
  double real_;
};

class NSArray : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSArray);
  NSArray() : objc_object(runtimeClass(), tagOf(ValueTag::Array)) {}
  explicit NSArray(std::vector<Ref<>> items)
      : objc_object(runtimeClass(), tagOf(ValueTag::Array)), items_(std::move(items)) {}
  static Ref<NSArray> make(std::vector<Ref<>> items = {});
  size_t count() const { return items_.size(); }
  id objectAtIndex(size_t i) const { return i < items_.size() ? items_[i].get() : nullptr; }
  id firstObject() const { return items_.empty() ? nullptr : items_.front().get(); }
  // String equality for strings, identity for everything else.
  bool containsObject(id obj) const;
  const std::vector<Ref<>>& items() const { return items_; }

 protected:
  NSArray(Class cls, ValueTag tag, std::vector<Ref<>> items)
      : objc_object(cls, tagOf(tag)), items_(std::move(items)) {}
  std::vector<Ref<>> items_;
};

class NSMutableArray : public NSArray {
 public:
  KLV_RUNTIME_CLASS(NSMutableArray);
  NSMutableArray() : NSArray(runtimeClass(), ValueTag::MutableArray, {}) {}
  explicit NSMutableArray(std::vector<Ref<>> items)
      : NSArray(runtimeClass(), ValueTag::MutableArray, std::move(items)) {}
  static Ref<NSMutableArray> make(std::vector<Ref<>> items = {});
  void addObject(id obj) { items_.emplace_back(obj); }
  void insertObject(id obj, size_t i);
  void removeObjectAtIndex(size_t i);
  void replaceObjectAtIndex(size_t i, id obj);
  void removeAllObjects() { items_.clear(); }
};

class NSDictionary : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSDictionary);
  using Map = std::map<std::string, Ref<>, std::less<>>;
  NSDictionary() : objc_object(runtimeClass(), tagOf(ValueTag::Dictionary)) {}
  explicit NSDictionary(Map m)
      : objc_object(runtimeClass(), tagOf(ValueTag::Dictionary)), map_(std::move(m)) {}
  static Ref<NSDictionary> make(Map m = {});
  size_t count() const { return map_.size(); }
  id objectForKey(std::string_view key) const;
  const Map& entries() const { return map_; }
  Ref<NSArray> allKeys() const;

 protected:
  NSDictionary(Class cls, ValueTag tag, Map m) : objc_object(cls, tagOf(tag)), map_(std::move(m)) {}
  Map map_;
};

class NSMutableDictionary : public NSDictionary {
 public:
  KLV_RUNTIME_CLASS(NSMutableDictionary);
  NSMutableDictionary() : NSDictionary(runtimeClass(), ValueTag::MutableDictionary, {}) {}
  explicit NSMutableDictionary(Map m)
      : NSDictionary(runtimeClass(), ValueTag::MutableDictionary, std::move(m)) {}
  static Ref<NSMutableDictionary> make(Map m = {});
  void setObject(id obj, std::string_view key);  // nullptr removes the key
  void removeObjectForKey(std::string_view key) { setObject(nullptr, key); }
  void addEntriesFromDictionary(const NSDictionary* other);
  void removeAllObjects() { map_.clear(); }
};

// A point in time, as seconds since 1970-01-01T00:00:00Z.
class NSDate : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSDate);
  explicit NSDate(double secondsSince1970)
      : objc_object(runtimeClass(), tagOf(ValueTag::Date)), seconds_(secondsSince1970) {}
  static Ref<NSDate> at(double secondsSince1970) { return objc::make<NSDate>(secondsSince1970); }
  static Ref<NSDate> now();  // from the process clock
  static Ref<NSDate> distantFuture();
  static constexpr double kDistantFuture = 64092211200.0;  // 4001-01-01T00:00:00Z
  static constexpr double kReferenceDate = 978307200.0;    // 2001-01-01T00:00:00Z
  double timeIntervalSince1970() const { return seconds_; }
  double timeIntervalSinceReferenceDate() const { return seconds_ - kReferenceDate; }
  // Signed interval from `other` to this date.
  double timeIntervalSinceDate(const NSDate* other) const { return seconds_ - other->seconds_; }
  // Signed interval from now to this date (negative for a date in the past).
  double timeIntervalSinceNow() const;
  Ref<NSDate> dateByAddingTimeInterval(double seconds) const { return at(seconds_ + seconds); }
  bool isEqualToDate(const NSDate* other) const { return other && other->seconds_ == seconds_; }

 private:
  double seconds_;
};

class NSData : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSData);
  explicit NSData(std::vector<uint8_t> bytes)
      : objc_object(runtimeClass(), tagOf(ValueTag::Data)), bytes_(std::move(bytes)) {}
  static Ref<NSData> make(std::vector<uint8_t> bytes) {
    return objc::make<NSData>(std::move(bytes));
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

namespace objc {
template <>
struct KindRange<NSString> {
  static constexpr uint8_t first = tagOf(ValueTag::String), last = first;
};
template <>
struct KindRange<NSNumber> {
  static constexpr uint8_t first = tagOf(ValueTag::Number), last = first;
};
template <>
struct KindRange<NSArray> {
  static constexpr uint8_t first = tagOf(ValueTag::Array), last = tagOf(ValueTag::MutableArray);
};
template <>
struct KindRange<NSMutableArray> {
  static constexpr uint8_t first = tagOf(ValueTag::MutableArray), last = first;
};
template <>
struct KindRange<NSDictionary> {
  static constexpr uint8_t first = tagOf(ValueTag::Dictionary),
                           last = tagOf(ValueTag::MutableDictionary);
};
template <>
struct KindRange<NSMutableDictionary> {
  static constexpr uint8_t first = tagOf(ValueTag::MutableDictionary), last = first;
};
template <>
struct KindRange<NSDate> {
  static constexpr uint8_t first = tagOf(ValueTag::Date), last = first;
};
template <>
struct KindRange<NSData> {
  static constexpr uint8_t first = tagOf(ValueTag::Data), last = first;
};
}  // namespace objc

// ---- Conversions on any value (what boolValue / intValue / floatValue answer) ----
// Numbers and strings convert; every other value, and nullptr, gives false / 0.
bool boolValue(id obj);
int intValue(id obj);
float floatValue(id obj);
// The string of a string value, else nullopt.
std::optional<std::string> stringValue(id obj);

// Value equality of property-list values (isEqual:).
bool isEqual(id a, id b);
// A deep copy whose containers are new (mutable where `mutableContainers`).
Ref<> deepCopy(id obj, bool mutableContainers = false);
// A readable rendering for traces and test messages.
std::string describe(id obj);

// Shorthands for building values.
inline Ref<NSString> str(std::string s) {
  return NSString::make(std::move(s));
}
inline Ref<NSNumber> num(long long v) {
  return NSNumber::integer(v);
}
inline Ref<NSNumber> boolean(bool b) {
  return NSNumber::boolean(b);
}
