// Property-list values as runtime objects: strings, numbers, arrays, dictionaries, dates, data,
// UIDs and null, with the conversions the hosts and deliverables use. Immutable values may be
// shared across threads by reference count; the mutable subclasses are owned by one thread until
// they are published.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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
  UID,
  Null,
};
inline constexpr uint8_t tagOf(ValueTag t) {
  return static_cast<uint8_t>(t);
}

// Declares the runtime class of a C++ value class.
#define KLV_RUNTIME_CLASS(Name) \
  static Class runtimeClass();  \
  static constexpr const char* kClassName = #Name

// Signed integers of 128 bits: every integer a property list holds.
__extension__ using Int128 = __int128;
__extension__ using UInt128 = unsigned __int128;
// The decimal digits of `v`, with a minus sign when it is negative.
std::string decimalText(Int128 v);

class NSString : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSString);
  // How a text read from a file was stored, for texts whose bytes are not valid UTF-8: an
  // 8-bit string with bytes beyond ASCII kept as they stood (Latin-1 bytes, say), or UTF-16
  // units with a lone surrogate, kept in the generalised form of platform/foundation/utf8.h.
  // A writer stores such a text back in the form it came in; every other text must be valid
  // UTF-8 (a NUL character included).
  enum class Storage : uint8_t { Unicode, Bytes, Utf16 };
  // The form bytes of text take when nothing records how they were stored: valid UTF-8 as
  // Unicode, with a lone surrogate as UTF-16 units, anything else as the bytes they are.
  static Storage formOf(std::string_view text);
  // The form a text stored in `storage` is written back in: ASCII is stored alike in every
  // form, and valid UTF-8 read from UTF-16 units is Unicode.
  static Storage normalForm(std::string_view text, Storage storage);
  explicit NSString(std::string s, Storage storage = Storage::Unicode)
      : objc_object(runtimeClass(), tagOf(ValueTag::String)),
        value_(std::move(s)),
        storage_(storage) {}
  static Ref<NSString> make(std::string s) { return objc::make<NSString>(std::move(s)); }
  static Ref<NSString> stored(std::string s, Storage storage) {
    return objc::make<NSString>(std::move(s), storage);
  }
  const std::string& str() const { return value_; }
  Storage storage() const { return storage_; }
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
  Storage storage_;
};

class NSNumber : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSNumber);
  enum class Kind { Boolean, Integer, Real };
  static Ref<NSNumber> boolean(bool b);
  static Ref<NSNumber> integer(long long v);
  // Any integer a property list holds, unsigned 64-bit ones and wider ones included.
  static Ref<NSNumber> integer128(Int128 v);
  static Ref<NSNumber> real(double v);
  Kind kind() const { return kind_; }
  bool boolValue() const;
  int intValue() const;             // truncates like the platform's intValue
  long long longLongValue() const;  // the low 64 bits, as the platform's longLongValue
  unsigned long long unsignedLongLongValue() const;
  // The exact value of an integer (of a real: its integer part, clamped).
  Int128 int128Value() const { return integer_; }
  double doubleValue() const;
  float floatValue() const { return static_cast<float>(doubleValue()); }

  NSNumber(Kind k, Int128 i, double d)
      : objc_object(runtimeClass(), tagOf(ValueTag::Number)), kind_(k), integer_(i), real_(d) {}

 private:
  Kind kind_;
  Int128 integer_;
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
  // A key is a text with the form it was stored in, as a string value is: two keys of the
  // same text stored in different forms (an 8-bit string of UTF-8 bytes and a UTF-16 one)
  // are two entries, and each is written back in its own form. A key made from a text alone
  // takes the form NSString::formOf gives it.
  struct Key : std::string {
    Key(std::string text) : std::string(std::move(text)), storage(NSString::formOf(*this)) {}
    Key(std::string_view text) : Key(std::string(text)) {}
    Key(const char* text) : Key(std::string(text)) {}
    Key(std::string text, NSString::Storage form)
        : std::string(std::move(text)), storage(NSString::normalForm(*this, form)) {}
    NSString::Storage storage;
  };
  // Keys order by their text, then their form; a lookup by text alone finds the keys of that
  // text, and objectForKey takes the one in the form a text alone is given.
  struct KeyLess {
    using is_transparent = void;
    bool operator()(const Key& a, const Key& b) const {
      const int c = a.compare(b);
      return c < 0 || (c == 0 && a.storage < b.storage);
    }
    template <class T>
    requires(!std::is_same_v<T, Key>) bool operator()(const Key& a, const T& b) const {
      return std::string_view(a) < std::string_view(b);
    }
    template <class T>
    requires(!std::is_same_v<T, Key>) bool operator()(const T& a, const Key& b) const {
      return std::string_view(a) < std::string_view(b);
    }
  };
  using Map = std::map<Key, Ref<>, KeyLess>;
  NSDictionary() : objc_object(runtimeClass(), tagOf(ValueTag::Dictionary)) {}
  explicit NSDictionary(Map m)
      : objc_object(runtimeClass(), tagOf(ValueTag::Dictionary)), map_(std::move(m)) {}
  static Ref<NSDictionary> make(Map m = {});
  size_t count() const { return map_.size(); }
  // The value under the key of this text in the form a text alone is given (formOf).
  id objectForKey(std::string_view key) const;
  // The value under exactly this key, text and form.
  id objectForStoredKey(const Key& key) const;
  const Map& entries() const { return map_; }
  // The keys as strings that keep their forms.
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
  void setObject(id obj, const Key& key);  // nullptr removes the key
  void removeObjectForKey(const Key& key) { setObject(nullptr, key); }
  void addEntriesFromDictionary(const NSDictionary* other);
  void removeAllObjects() { map_.clear(); }
};

// A point in time, as seconds since 1970-01-01T00:00:00Z. A date made from seconds since the
// reference date (as property lists store it) keeps that number exactly too, so that it is
// stored back bit for bit.
class NSDate : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSDate);
  explicit NSDate(double secondsSince1970)
      : objc_object(runtimeClass(), tagOf(ValueTag::Date)),
        seconds_(secondsSince1970),
        sinceReference_(secondsSince1970 - kReferenceDate) {}
  struct SinceReferenceDate {};
  NSDate(SinceReferenceDate, double secondsSince2001)
      : objc_object(runtimeClass(), tagOf(ValueTag::Date)),
        seconds_(secondsSince2001 + kReferenceDate),
        sinceReference_(secondsSince2001) {}
  static Ref<NSDate> at(double secondsSince1970) { return objc::make<NSDate>(secondsSince1970); }
  static Ref<NSDate> sinceReferenceDate(double secondsSince2001) {
    return objc::make<NSDate>(SinceReferenceDate{}, secondsSince2001);
  }
  static Ref<NSDate> now();  // from the process clock
  static Ref<NSDate> distantFuture();
  static constexpr double kDistantFuture = 64092211200.0;  // 4001-01-01T00:00:00Z
  static constexpr double kReferenceDate = 978307200.0;    // 2001-01-01T00:00:00Z
  double timeIntervalSince1970() const { return seconds_; }
  double timeIntervalSinceReferenceDate() const { return sinceReference_; }
  // Signed interval from `other` to this date.
  double timeIntervalSinceDate(const NSDate* other) const { return seconds_ - other->seconds_; }
  // Signed interval from now to this date (negative for a date in the past).
  double timeIntervalSinceNow() const;
  Ref<NSDate> dateByAddingTimeInterval(double seconds) const { return at(seconds_ + seconds); }
  // Dates compare by the seconds since the reference date, the number a file stores.
  bool isEqualToDate(const NSDate* other) const {
    return other && other->sinceReference_ == sinceReference_;
  }

 private:
  double seconds_;
  double sinceReference_;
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

// A UID, the object reference of keyed archives; stored by some writers in preferences too.
// No setting takes one: readers see neither a number nor a text, and a write keeps it.
class PlistUID : public objc_object {
 public:
  KLV_RUNTIME_CLASS(PlistUID);
  explicit PlistUID(UInt128 v) : objc_object(runtimeClass(), tagOf(ValueTag::UID)), value_(v) {}
  static Ref<PlistUID> make(UInt128 v) { return objc::make<PlistUID>(v); }
  UInt128 value() const { return value_; }

 private:
  UInt128 value_;
};

// The null value of binary property lists; like a UID, no setting takes it.
class NSNull : public objc_object {
 public:
  KLV_RUNTIME_CLASS(NSNull);
  NSNull() : objc_object(runtimeClass(), tagOf(ValueTag::Null)) {}
  static NSNull* null();  // the one instance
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
template <>
struct KindRange<PlistUID> {
  static constexpr uint8_t first = tagOf(ValueTag::UID), last = first;
};
template <>
struct KindRange<NSNull> {
  static constexpr uint8_t first = tagOf(ValueTag::Null), last = first;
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
// Whether two values would be stored alike: the same kinds (a boolean is no integer, an
// integer no real), reals and dates bit for bit (so a NaN is the same as itself), texts and
// keys byte for byte in the same form. For telling whether a stored value has changed.
bool isSameStored(id a, id b);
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
