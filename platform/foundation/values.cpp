#include "platform/foundation/values.h"

#include <bit>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "platform/foundation/clock.h"
#include "platform/foundation/utf8.h"

namespace {

// Installed as a class method, so self is the class itself, which is why it can be cast to Class.
id rootAlloc(id self, SEL) {
  return class_createInstance(static_cast<Class>(self));
}
id rootNew(id self, SEL) {
  id obj = class_createInstance(static_cast<Class>(self));
  // init is sent as a message rather than called directly, so that a subclass's own init runs.
  return objc::send<id>(obj, "init");
}
id rootInit(id self, SEL) {
  return self;
}
BOOL rootResponds(id self, SEL, SEL query) {
  return objc::respondsTo(self, query) ? YES : NO;
}
id rootAutorelease(id self, SEL) {
  return objc_autorelease(self);
}
void rootRelease(id self, SEL) {
  objc_release(self);
}
id rootRetain(id self, SEL) {
  return objc_retain(self);
}

BOOL valBool(id self, SEL) {
  return boolValue(self) ? YES : NO;
}
int valInt(id self, SEL) {
  return intValue(self);
}
float valFloat(id self, SEL) {
  return floatValue(self);
}
// Installed on both arrays and dictionaries; the kind of self decides which count is read. The
// mutable classes are covered too, because the kind range of each base includes its mutable
// subclass.
unsigned long valCount(id self, SEL) {
  if (auto* a = objc::as<NSArray>(self)) return a->count();
  if (auto* d = objc::as<NSDictionary>(self)) return d->count();
  return 0;
}
// Keys are strings only: for any other key stringValue gives nullopt and the answer is nil, the
// same as for a missing key.
id valObjectForKey(id self, SEL, id key) {
  auto* d = objc::as<NSDictionary>(self);
  auto k = stringValue(key);
  return d && k ? d->objectForKey(*k) : nullptr;
}
id valObjectAtIndex(id self, SEL, unsigned long i) {
  auto* a = objc::as<NSArray>(self);
  return a ? a->objectAtIndex(i) : nullptr;
}
BOOL valContains(id self, SEL, id obj) {
  auto* a = objc::as<NSArray>(self);
  return a && a->containsObject(obj) ? YES : NO;
}
BOOL valIsEqual(id self, SEL, id other) {
  return isEqual(self, other) ? YES : NO;
}

Class defineValueClass(const char* name, Class super) {
  return objc_defineClass(name, super);
}

// Leading-number scanning shared by the string conversions.
struct Scan {
  // Must point into NUL-terminated text. The NUL is not a blank, so it ends the skipping without a
  // length check; a NUL inside a string likewise ends the scan there.
  const char* p;
  void skipBlanks() {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  }
};

}  // namespace

// The static initialiser runs once, even when several threads make the first call, and the class
// is returned only after all its methods are added. The value classes reach it through their own
// initialisers, so the root exists before they do.
Class NSObjectClass() {
  static Class cls = [] {
    Class c = objc_defineClass("NSObject", nullptr);
    objc::addClassMethod(c, "alloc", rootAlloc);
    objc::addClassMethod(c, "new", rootNew);
    objc::addMethod(c, "init", rootInit);
    objc::addMethod(c, "respondsToSelector:", rootResponds);
    objc::addMethod(c, "autorelease", rootAutorelease);
    objc::addMethod(c, "release", rootRelease);
    objc::addMethod(c, "retain", rootRetain);
    objc::addMethod(c, "isEqual:", valIsEqual);
    return c;
  }();
  return cls;
}

// Strings and numbers answer the same scalar conversions.
Class defineScalarClass(const char* name) {
  Class c = defineValueClass(name, NSObjectClass());
  objc::addMethod(c, "boolValue", valBool);
  objc::addMethod(c, "intValue", valInt);
  objc::addMethod(c, "floatValue", valFloat);
  return c;
}

Class NSString::runtimeClass() {
  static Class cls = defineScalarClass(kClassName);
  return cls;
}

Class NSNumber::runtimeClass() {
  static Class cls = defineScalarClass(kClassName);
  return cls;
}

Class NSArray::runtimeClass() {
  static Class cls = [] {
    Class c = defineValueClass(kClassName, NSObjectClass());
    objc::addMethod(c, "count", valCount);
    objc::addMethod(c, "objectAtIndex:", valObjectAtIndex);
    objc::addMethod(c, "containsObject:", valContains);
    return c;
  }();
  return cls;
}

// Adds no methods of its own: count, objectAtIndex: and containsObject: are inherited from
// NSArray. Changes to the contents go through the C++ methods.
Class NSMutableArray::runtimeClass() {
  static Class cls = defineValueClass(kClassName, NSArray::runtimeClass());
  return cls;
}

Class NSDictionary::runtimeClass() {
  static Class cls = [] {
    Class c = defineValueClass(kClassName, NSObjectClass());
    objc::addMethod(c, "count", valCount);
    objc::addMethod(c, "objectForKey:", valObjectForKey);
    return c;
  }();
  return cls;
}

Class NSMutableDictionary::runtimeClass() {
  static Class cls = defineValueClass(kClassName, NSDictionary::runtimeClass());
  return cls;
}

Class NSDate::runtimeClass() {
  static Class cls = defineValueClass(kClassName, NSObjectClass());
  return cls;
}

Class NSData::runtimeClass() {
  static Class cls = defineValueClass(kClassName, NSObjectClass());
  return cls;
}

Class PlistUID::runtimeClass() {
  static Class cls = defineValueClass(kClassName, NSObjectClass());
  return cls;
}

Class NSNull::runtimeClass() {
  static Class cls = defineValueClass(kClassName, NSObjectClass());
  return cls;
}

NSNull* NSNull::null() {
  static NSNull* instance = objc::make<NSNull>().release();  // lives for the whole process
  return instance;
}

namespace {

std::string digitsOf(UInt128 v, bool negative) {
  std::string digits;
  // Digits come out lowest first and are reversed at the end, so the minus sign is appended last:
  // -120 builds "021-" and returns "-120". The do loop runs at least once, which makes zero print
  // as "0".
  do {
    digits += static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

}  // namespace

std::string decimalText(Int128 v) {
  // The magnitude is taken in unsigned arithmetic because the smallest Int128 has no positive
  // counterpart; negating it as a signed value would overflow.
  return digitsOf(v < 0 ? UInt128(0) - static_cast<UInt128>(v) : static_cast<UInt128>(v), v < 0);
}

// ---- NSString ----

NSString::Storage NSString::formOf(std::string_view text) {
  if (utf8::valid(text)) return Storage::Unicode;
  if (utf8::validWithSurrogates(text)) return Storage::Utf16;
  return Storage::Bytes;
}

NSString::Storage NSString::normalForm(std::string_view text, Storage storage) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) return Storage::Unicode;
  if (storage == Storage::Utf16 && utf8::valid(text)) return Storage::Unicode;
  // A Unicode text must be valid UTF-8; bytes that are not take the form they fit.
  if (storage == Storage::Unicode && !utf8::valid(text)) return formOf(text);
  return storage;
}

long long NSString::longLongValueOf(std::string_view text) {
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  long long v = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    int d = text[i] - '0';
    // Tests v * 10 + d against the limit before computing it, since signed overflow is undefined.
    // With v at 922337203685477580, a 7 still fits and gives LLONG_MAX, while an 8 sets overflow.
    // The flag stays set for the remaining digits. The text of LLONG_MIN also takes this way, and
    // the clamp below returns exactly that value.
    if (v > (LLONG_MAX - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
  }
  if (overflow) return negative ? LLONG_MIN : LLONG_MAX;
  return negative ? -v : v;
}

// Clamps in two stages, first to 64 bits and then to int, so "3000000000" gives 2147483647.
// NSNumber::intValue differs: it keeps the low bits.
int NSString::intValueOf(std::string_view text) {
  long long v = longLongValueOf(text);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

long long NSString::longLongValue() const {
  return longLongValueOf(value_);
}

int NSString::intValue() const {
  return intValueOf(value_);
}

double NSString::doubleValue() const {
  Scan s{value_.c_str()};
  s.skipBlanks();
  // Only a plain decimal number: sign, digits, one point, digits, optional exponent. The
  // scan finds where it ends; strtod then reads exactly that slice.
  auto isDigit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
  const char* begin = s.p;
  const char* p = begin;
  if (*p == '+' || *p == '-') ++p;
  // Set by a digit on either side of the point, so "5." and ".5" are numbers while "." and "-"
  // give 0.
  bool digits = false;
  while (isDigit(*p)) ++p, digits = true;
  if (*p == '.') {
    ++p;
    while (isDigit(*p)) ++p, digits = true;
  }
  if (!digits) return 0;
  if (*p == 'e' || *p == 'E') {
    // The exponent is looked at through a second pointer and accepted only if a digit follows:
    // "2e+3" reads 2000, but "2e" and "2e+" leave p before the e and read 2.
    const char* q = p + 1;
    if (*q == '+' || *q == '-') ++q;
    if (isDigit(*q)) {
      while (isDigit(*q)) ++q;
      p = q;
    }
  }
  // strtod gets only the scanned slice because by itself it would also accept hexadecimal, "inf"
  // and "nan". Here "0x10" ends after the first 0 and gives 0.
  std::string number(begin, p);
  double v = std::strtod(number.c_str(), nullptr);
  return std::isfinite(v) ? v : (v > 0 ? HUGE_VAL : -HUGE_VAL);
}

float NSString::floatValue() const {
  return static_cast<float>(doubleValue());
}

bool NSString::boolValue() const {
  Scan s{value_.c_str()};
  s.skipBlanks();
  if (*s.p == '+' || *s.p == '-') ++s.p;
  while (*s.p == '0') ++s.p;
  // The first character after blanks, one sign and any zeros decides: "-007" is true by its 7,
  // "0.5" is false because it stops at the point, and an empty string is false because it stops at
  // the NUL.
  char c = *s.p;
  return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// ---- NSNumber ----

Ref<NSNumber> NSNumber::boolean(bool b) {
  return objc::make<NSNumber>(Kind::Boolean, b ? 1 : 0, b ? 1.0 : 0.0);
}
Ref<NSNumber> NSNumber::integer(long long v) {
  return integer128(v);
}
Ref<NSNumber> NSNumber::integer128(Int128 v) {
  // The double is rounded once the integer needs more than 53 bits, so exact comparisons must use
  // the integer as well.
  return objc::make<NSNumber>(Kind::Integer, v, static_cast<double>(v));
}
Ref<NSNumber> NSNumber::real(double v) {
  long long i = 0;
  // The integer part is stored next to the double: 2.9 keeps 2. NaN, infinities and values outside
  // the range keep 0. The comparisons are strict because LLONG_MAX rounds up to 2^63 as a double,
  // and converting 2^63 back to long long would be undefined.
  if (std::isfinite(v) && v > static_cast<double>(LLONG_MIN) &&
      v < static_cast<double>(LLONG_MAX)) {
    i = static_cast<long long>(v);
  }
  return objc::make<NSNumber>(Kind::Real, i, v);
}
bool NSNumber::boolValue() const {
  // A real is tested on its double because 0.5 is true although its stored integer part is 0.
  return kind_ == Kind::Real ? real_ != 0.0 : integer_ != 0;
}
long long NSNumber::longLongValue() const {
  return static_cast<long long>(unsignedLongLongValue());
}
unsigned long long NSNumber::unsignedLongLongValue() const {
  // Going through UInt128 keeps the low 64 bits, whatever the sign. For 18446744073709551615 this
  // returns the number itself, and longLongValue gives -1.
  return static_cast<unsigned long long>(static_cast<UInt128>(integer_));
}
int NSNumber::intValue() const {
  // Keeps the low 32 bits without clamping: 4294967297 gives 1 and 3000000000 gives -1294967296.
  return static_cast<int>(unsignedLongLongValue());
}
double NSNumber::doubleValue() const {
  return kind_ == Kind::Real ? real_ : static_cast<double>(integer_);
}

// ---- Collections ----

Ref<NSArray> NSArray::make(std::vector<Ref<>> items) {
  return objc::make<NSArray>(std::move(items));
}

// Compares by value through isEqual, so another number object with the same value, or an array
// with equal elements, counts as contained.
bool NSArray::containsObject(id obj) const {
  for (const auto& item : items_) {
    if (isEqual(item.get(), obj)) return true;
  }
  return false;
}

Ref<NSMutableArray> NSMutableArray::make(std::vector<Ref<>> items) {
  return objc::make<NSMutableArray>(std::move(items));
}
void NSMutableArray::insertObject(id obj, size_t i) {
  // An index past the end appends, whereas removing or replacing at such an index does nothing.
  if (i > items_.size()) i = items_.size();
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), Ref<>(obj));
}
void NSMutableArray::removeObjectAtIndex(size_t i) {
  if (i < items_.size()) items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(i));
}
void NSMutableArray::replaceObjectAtIndex(size_t i, id obj) {
  if (i < items_.size()) items_[i] = Ref<>(obj);
}

Ref<NSDictionary> NSDictionary::make(Map m) {
  return objc::make<NSDictionary>(std::move(m));
}
id NSDictionary::objectForKey(std::string_view key) const {
  // The keys of this text lie together; the one in the form the text alone is given.
  const NSString::Storage form = NSString::formOf(key);
  for (auto it = map_.lower_bound(key); it != map_.end() && std::string_view(it->first) == key;
       ++it) {
    if (it->first.storage == form) return it->second.get();
  }
  return nullptr;
}
id NSDictionary::objectForStoredKey(const Key& key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : it->second.get();
}
Ref<NSArray> NSDictionary::allKeys() const {
  std::vector<Ref<>> keys;
  keys.reserve(map_.size());
  for (const auto& [k, v] : map_) keys.emplace_back(NSString::stored(k, k.storage));
  return NSArray::make(std::move(keys));
}

Ref<NSMutableDictionary> NSMutableDictionary::make(Map m) {
  return objc::make<NSMutableDictionary>(std::move(m));
}
void NSMutableDictionary::setObject(id obj, const Key& key) {
  if (!obj) {
    map_.erase(key);
    return;
  }
  map_.insert_or_assign(key, Ref<>(obj));
}
void NSMutableDictionary::addEntriesFromDictionary(const NSDictionary* other) {
  if (!other) return;
  for (const auto& [k, v] : other->entries()) setObject(v.get(), k);
}

// ---- NSDate ----

Ref<NSDate> NSDate::now() {
  return at(clk::now());
}
Ref<NSDate> NSDate::distantFuture() {
  return at(kDistantFuture);
}
double NSDate::timeIntervalSinceNow() const {
  return seconds_ - clk::now();
}

// ---- Conversions ----

bool boolValue(id obj) {
  if (auto* n = objc::as<NSNumber>(obj)) return n->boolValue();
  if (auto* s = objc::as<NSString>(obj)) return s->boolValue();
  return false;
}

int intValue(id obj) {
  if (auto* n = objc::as<NSNumber>(obj)) return n->intValue();
  if (auto* s = objc::as<NSString>(obj)) return s->intValue();
  return 0;
}

float floatValue(id obj) {
  if (auto* n = objc::as<NSNumber>(obj)) return n->floatValue();
  if (auto* s = objc::as<NSString>(obj)) return s->floatValue();
  return 0;
}

std::optional<std::string> stringValue(id obj) {
  if (auto* s = objc::as<NSString>(obj)) return s->str();
  return std::nullopt;
}

bool isEqual(id a, id b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (auto* sa = objc::as<NSString>(a)) {
    auto* sb = objc::as<NSString>(b);
    return sb && sa->str() == sb->str();
  }
  if (auto* na = objc::as<NSNumber>(a)) {
    auto* nb = objc::as<NSNumber>(b);
    return nb && na->doubleValue() == nb->doubleValue() && na->int128Value() == nb->int128Value();
  }
  if (auto* da = objc::as<NSDate>(a)) return da->isEqualToDate(objc::as<NSDate>(b));
  if (auto* ua = objc::as<PlistUID>(a)) {
    auto* ub = objc::as<PlistUID>(b);
    return ub && ua->value() == ub->value();
  }
  if (auto* xa = objc::as<NSData>(a)) {
    auto* xb = objc::as<NSData>(b);
    return xb && xa->bytes() == xb->bytes();
  }
  if (auto* aa = objc::as<NSArray>(a)) {
    auto* ab = objc::as<NSArray>(b);
    if (!ab || aa->count() != ab->count()) return false;
    for (size_t i = 0; i < aa->count(); ++i) {
      if (!isEqual(aa->objectAtIndex(i), ab->objectAtIndex(i))) return false;
    }
    return true;
  }
  if (auto* ma = objc::as<NSDictionary>(a)) {
    auto* mb = objc::as<NSDictionary>(b);
    if (!mb || ma->count() != mb->count()) return false;
    for (const auto& [k, v] : ma->entries()) {
      if (!isEqual(v.get(), mb->objectForStoredKey(k))) return false;
    }
    return true;
  }
  return false;
}

bool isSameStored(id a, id b) {
  if (a == b) return true;
  if (!a || !b) return false;
  if (auto* sa = objc::as<NSString>(a)) {
    auto* sb = objc::as<NSString>(b);
    return sb && sa->str() == sb->str() &&
           NSString::normalForm(sa->str(), sa->storage()) ==
               NSString::normalForm(sb->str(), sb->storage());
  }
  if (auto* na = objc::as<NSNumber>(a)) {
    auto* nb = objc::as<NSNumber>(b);
    if (!nb || na->kind() != nb->kind()) return false;
    if (na->kind() == NSNumber::Kind::Real) {
      return std::bit_cast<uint64_t>(na->doubleValue()) ==
             std::bit_cast<uint64_t>(nb->doubleValue());
    }
    return na->int128Value() == nb->int128Value();
  }
  if (auto* da = objc::as<NSDate>(a)) {
    auto* db = objc::as<NSDate>(b);
    return db && std::bit_cast<uint64_t>(da->timeIntervalSinceReferenceDate()) ==
                     std::bit_cast<uint64_t>(db->timeIntervalSinceReferenceDate());
  }
  if (auto* aa = objc::as<NSArray>(a)) {
    auto* ab = objc::as<NSArray>(b);
    if (!ab || aa->count() != ab->count()) return false;
    for (size_t i = 0; i < aa->count(); ++i) {
      if (!isSameStored(aa->objectAtIndex(i), ab->objectAtIndex(i))) return false;
    }
    return true;
  }
  if (auto* ma = objc::as<NSDictionary>(a)) {
    auto* mb = objc::as<NSDictionary>(b);
    if (!mb || ma->count() != mb->count()) return false;
    for (const auto& [k, v] : ma->entries()) {
      if (!isSameStored(v.get(), mb->objectForStoredKey(k))) return false;
    }
    return true;
  }
  // Data, UIDs and null hold nothing that compares unlike its stored form.
  return isEqual(a, b);
}

// The flag applies at every depth, and when it is false, mutable containers come back immutable.
// The recursion has no cycle check, so a container must not hold itself, directly or through
// others.
Ref<> deepCopy(id obj, bool mutableContainers) {
  if (auto* a = objc::as<NSArray>(obj)) {
    std::vector<Ref<>> items;
    items.reserve(a->count());
    for (const auto& item : a->items()) items.push_back(deepCopy(item.get(), mutableContainers));
    if (mutableContainers) return NSMutableArray::make(std::move(items));
    return NSArray::make(std::move(items));
  }
  if (auto* d = objc::as<NSDictionary>(obj)) {
    NSDictionary::Map m;
    for (const auto& [k, v] : d->entries()) m.emplace(k, deepCopy(v.get(), mutableContainers));
    if (mutableContainers) return NSMutableDictionary::make(std::move(m));
    return NSDictionary::make(std::move(m));
  }
  return Ref<>(obj);  // leaves are immutable and shared
}

std::string describe(id obj) {
  if (!obj) return "(null)";
  if (auto* s = objc::as<NSString>(obj)) return "\"" + s->str() + "\"";
  if (auto* n = objc::as<NSNumber>(obj)) {
    switch (n->kind()) {
      case NSNumber::Kind::Boolean:
        return n->boolValue() ? "true" : "false";
      case NSNumber::Kind::Integer:
        return decimalText(n->int128Value());
      case NSNumber::Kind::Real: {
        std::ostringstream o;
        // The stream's default precision is six significant digits, so 3.14159265 prints as
        // 3.14159; the text is not meant to be read back exactly.
        o << n->doubleValue();
        return o.str();
      }
    }
  }
  if (auto* d = objc::as<NSDate>(obj))
    return "date(" + std::to_string(d->timeIntervalSince1970()) + ")";
  if (auto* x = objc::as<NSData>(obj))
    return "data(" + std::to_string(x->bytes().size()) + " bytes)";
  // digitsOf is called directly because a UID is unsigned and may exceed what the signed
  // decimalText can take.
  if (auto* u = objc::as<PlistUID>(obj)) return "uid(" + digitsOf(u->value(), false) + ")";
  if (objc::as<NSNull>(obj)) return "null";
  if (auto* a = objc::as<NSArray>(obj)) {
    std::string out = "(";
    // Elements are rendered recursively: an array of 1 and the string a gives (1, "a").
    // Dictionaries look like {k = 1; m = true}, with the keys unquoted.
    for (size_t i = 0; i < a->count(); ++i) {
      if (i) out += ", ";
      out += describe(a->objectAtIndex(i));
    }
    return out + ")";
  }
  if (auto* m = objc::as<NSDictionary>(obj)) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : m->entries()) {
      if (!first) out += "; ";
      first = false;
      out += k + " = " + describe(v.get());
    }
    return out + "}";
  }
  // Objects that are none of the value kinds show only their runtime class name.
  return std::string("<") + class_getName(obj->isa()) + ">";
}
