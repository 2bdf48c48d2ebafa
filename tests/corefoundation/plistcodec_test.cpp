// The property-list codec on its own: every value it reads comes back from a write exactly,
// binary objects as other writers store them, XML as other writers and editors leave it, and
// what a write refuses.
#include "platform/corefoundation/plistcodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/corefoundation/exact_values.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

Ref<NSDictionary> dict(std::initializer_list<std::pair<std::string, Ref<>>> entries) {
  NSDictionary::Map m;
  for (const auto& [k, v] : entries) m[k] = v;
  return NSDictionary::make(std::move(m));
}

Int128 pow2(int n) {
  return Int128(1) << n;
}

Ref<> decoded(const Bytes& bytes, std::string* error) {
  error->clear();
  return plistcodec::decode(bytes, error);
}

// ---- Hand-made binary lists: one-byte offsets and references, object 0 on top ----

Bytes bplist(const std::vector<Bytes>& objects) {
  Bytes out = bytesOf("bplist00");
  std::vector<size_t> offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  size_t table = out.size();
  for (size_t off : offsets) out.push_back(static_cast<uint8_t>(off));
  out.insert(out.end(), 6, 0);
  out.push_back(1);
  out.push_back(1);
  for (uint64_t v : {uint64_t{objects.size()}, uint64_t{0}, uint64_t{table}}) {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// A list holding `object` alone under key "v".
Bytes underKey(Bytes object) {
  return bplist({{0xD1, 1, 2}, {0x51, 'v'}, std::move(object)});
}

// ---- Values ----

struct ValueCase {
  const char* name;
  Ref<> value;
  bool xml;  // XML holds it exactly
};

std::vector<ValueCase> valueCases() {
  using S = NSString::Storage;
  return {
      {"integer 0", NSNumber::integer128(0), true},
      {"integer 255", NSNumber::integer128(255), true},
      {"integer 256", NSNumber::integer128(256), true},
      {"integer 2^32", NSNumber::integer128(pow2(32)), true},
      {"integer 2^63 - 1", NSNumber::integer128(pow2(63) - 1), true},
      {"integer 2^63", NSNumber::integer128(pow2(63)), true},
      {"integer 2^64 - 1", NSNumber::integer128(pow2(64) - 1), true},
      {"integer 2^64", NSNumber::integer128(pow2(64)), true},
      {"integer 2^127 - 1", NSNumber::integer128(std::numeric_limits<Int128>::max()), true},
      {"integer -1", NSNumber::integer128(-1), true},
      {"integer -2^63", NSNumber::integer128(-pow2(63)), true},
      {"integer -2^63 - 1", NSNumber::integer128(-pow2(63) - 1), true},
      {"integer -2^127", NSNumber::integer128(std::numeric_limits<Int128>::min()), true},
      {"real -0", NSNumber::real(-0.0), true},
      {"real NaN", NSNumber::real(std::numeric_limits<double>::quiet_NaN()), true},
      {"real infinity", NSNumber::real(-HUGE_VAL), true},
      {"real subnormal", NSNumber::real(std::numeric_limits<double>::denorm_min()), true},
      {"date in 4001", NSDate::distantFuture(), true},
      {"date in 1900", NSDate::sinceReferenceDate(-3187296000.0), true},
      {"date in year 1", NSDate::sinceReferenceDate(-63113904000.0), true},
      {"date with microseconds", NSDate::sinceReferenceDate(707400000.123457), false},
      {"date before 2001 with a fraction", NSDate::sinceReferenceDate(-0.000001), false},
      {"text with NUL", str(std::string("a\0b", 3)), true},
      {"text with NUL and a letter beyond ASCII", str(std::string("\0\xc3\xa9", 3)), true},
      {"text beyond the first plane", str("\xf0\x9f\x98\x80"), true},
      {"8-bit text with a Latin-1 byte", NSString::stored("caf\xe9", S::Bytes), false},
      {"8-bit text with UTF-8 bytes", NSString::stored("caf\xc3\xa9", S::Bytes), false},
      {"text with a lone high surrogate", NSString::stored("a\xed\xa0\x80", S::Utf16), true},
      {"text with a low surrogate before a high one",
       NSString::stored("\xed\xb0\x80\xed\xa0\x80", S::Utf16), true},
      {"UID 0", PlistUID::make(0), false},
      {"UID 2^64 - 1", PlistUID::make(~uint64_t{0}), false},
      {"UID of 16 bytes", PlistUID::make(UInt128(1) << 100), false},
      {"null", Ref<>(NSNull::null()), false},
      {"keys that are not UTF-8",
       dict({{"k\x96", num(1)}, {"s\xed\xa0\x80", num(2)}, {"p\xed\xa0\xbd\xed\xb8\x80", num(3)}}),
       false},
      {"key with NUL", dict({{std::string("k\0", 2), num(1)}}), true},
      {"shared values", NSArray::make({str("x"), str("x"), num(1), num(1)}), true},
  };
}

TEST(PlistCodec, EveryValueComesBackExactly) {
  for (const ValueCase& c : valueCases()) {
    SCOPED_TRACE(c.name);
    std::string error;
    Bytes binary = plistcodec::encodeBinary(c.value, &error);
    ASSERT_FALSE(binary.empty()) << error;
    EXPECT_EQ(exact::render(decoded(binary, &error)), exact::render(c.value)) << error;
    // A value inside a list comes back the same as one on its own.
    Ref<NSArray> inList = NSArray::make({c.value, c.value});
    EXPECT_EQ(exact::render(decoded(plistcodec::encodeBinary(inList), &error)),
              exact::render(inList));
    if (c.xml) {
      Bytes xml = plistcodec::encodeXML(c.value, &error);
      ASSERT_FALSE(xml.empty()) << error;
      EXPECT_EQ(exact::render(decoded(xml, &error)), exact::render(c.value))
          << error << "\n"
          << std::string(xml.begin(), xml.end());
    }
  }
}

TEST(PlistCodec, BinaryObjectsAsOtherWritersStoreThem) {
  struct Case {
    const char* name;
    Bytes object;
    const char* value;
  } cases[] = {
      {"1-byte integer", {0x10, 0xFF}, "int 255"},
      {"2-byte integer", {0x11, 0xFF, 0xFF}, "int 65535"},
      {"4-byte integer", {0x12, 0xFF, 0xFF, 0xFF, 0xFF}, "int 4294967295"},
      {"8-byte integer", {0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, "int -2"},
      {"16-byte integer",
       {0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       "int 18446744073709551615"},
      {"4-byte real", {0x22, 0x3F, 0xC0, 0, 0}, "real 3ff8000000000000"},
      {"date", {0x33, 0x41, 0xC2, 0xA5, 0x7E, 0x80, 0x0F, 0xCD, 0x93}, "date 41c2a57e800fcd93"},
      {"8-bit text with a Latin-1 byte", {0x54, 'c', 'a', 'f', 0xE9}, "bytes:\"caf\\xe9\""},
      {"UTF-16 text with a pair", {0x62, 0xD8, 0x3D, 0xDE, 0x00}, "\"\\xf0\\x9f\\x98\\x80\""},
      {"UTF-16 text with a lone low surrogate", {0x61, 0xDC, 0x00}, "utf16:\"\\xed\\xb0\\x80\""},
      {"UTF-16 text with a NUL", {0x62, 0x00, 0x00, 0x00, 0xE9}, "\"\\x00\\xc3\\xa9\""},
      {"3-byte UID", {0x82, 1, 0, 0}, "uid 65536"},
      {"null", {0x00}, "null"},
      {"data with a long length",
       {0x4F, 0x10, 0x0F, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n',
        'o'},
       "data \"abcdefghijklmno\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    Ref<> value = decoded(underKey(c.object), &error);
    auto* d = objc::as<NSDictionary>(value.get());
    ASSERT_NE(d, nullptr) << error;
    EXPECT_EQ(exact::render(d->objectForKey("v")), c.value);
    // And a write stores it so that it reads the same.
    EXPECT_EQ(exact::render(decoded(plistcodec::encodeBinary(value), &error)),
              exact::render(value));
  }
  // A set is read as an array of its members.
  std::string error;
  EXPECT_EQ(exact::render(decoded(bplist({{0xC2, 1, 2}, {0x10, 1}, {0x09}}), &error)),
            "[int 1, true]");

  struct Refused {
    const char* name;
    Bytes object;
    const char* error;
  } refused[] = {
      {"fill byte", {0x0F}, "unsupported object"},
      {"1-byte real", {0x20, 0}, "bad number size"},
      {"date of 4 bytes", {0x32, 0, 0, 0, 0}, "bad date"},
      {"32-byte integer", {0x15}, "bad number size"},
      {"integer cut short", {0x13, 0, 0}, "out of bounds"},
      {"UTF-8 string object", {0x71, 'a'}, "unsupported object type"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(underKey(c.object), &error), nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  EXPECT_EQ(decoded(bplist({{0xD1, 1, 2}, {0x10, 1}, {0x10, 2}}), &error), nullptr);
  EXPECT_NE(error.find("a dictionary key is not text"), std::string::npos) << error;
}

TEST(PlistCodec, XmlAsOtherWritersAndEditorsLeaveIt) {
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  auto doc = [&](const std::string& body) { return bytesOf(head + body + "</plist>\n"); };
  auto utf16 = [](const std::string& ascii, bool bigEndian, bool mark) {
    Bytes out;
    if (mark) out = bigEndian ? Bytes{0xFE, 0xFF} : Bytes{0xFF, 0xFE};
    for (char c : ascii) {
      Bytes unit =
          bigEndian ? Bytes{0, static_cast<uint8_t>(c)} : Bytes{static_cast<uint8_t>(c), 0};
      out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
  };
  const std::string plain = "<plist><string>a&#xE9;</string></plist>";
  Bytes bom = bytesOf("\xef\xbb\xbf" + head + "<integer>1</integer></plist>");
  Bytes latin1 = bytesOf(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><plist><string>caf\xe9</string></plist>");
  struct Case {
    const char* name;
    Bytes text;
    const char* value;
  } cases[] = {
      {"UTF-8 with a byte order mark", bom, "int 1"},
      {"UTF-16 little-endian with a mark", utf16(plain, false, true), "\"a\\xc3\\xa9\""},
      {"UTF-16 big-endian with a mark", utf16(plain, true, true), "\"a\\xc3\\xa9\""},
      {"UTF-16 little-endian without a mark", utf16(plain, false, false), "\"a\\xc3\\xa9\""},
      {"ISO-8859-1", latin1, "\"caf\\xc3\\xa9\""},
      {"Latin-1 bytes in UTF-8", doc("<string>caf\xe9</string>"), "bytes:\"caf\\xe9\""},
      {"NUL reference", doc("<string>a&#0;b</string>"), "\"a\\x00b\""},
      {"lone surrogate reference", doc("<string>&#xD800;</string>"), "utf16:\"\\xed\\xa0\\x80\""},
      {"surrogate pair as two references", doc("<string>&#xD83D;&#xDE00;</string>"),
       "\"\\xf0\\x9f\\x98\\x80\""},
      {"named entities and CDATA",
       doc("<string>&lt;&amp;&gt;&quot;&apos;<![CDATA[<x>&amp;]]></string>"),
       "\"<&>\\x22'<x>&amp;\""},
      {"comment inside a string", doc("<string>a<!-- b -->c</string>"), "\"ac\""},
      {"line ends", doc("<string>a\r\nb\rc\n</string>"), "\"a\\x0ab\\x0ac\\x0a\""},
      {"CR as a reference", doc("<string>a&#13;</string>"), "\"a\\x0d\""},
      {"hexadecimal integer", doc("<integer>0x1F</integer>"), "int 31"},
      {"integer beyond 64 bits",
       doc("<integer> -170141183460469231731687303715884105728 </integer>"),
       "int -170141183460469231731687303715884105728"},
      {"real infinity", doc("<real>-infinity</real>"), "real fff0000000000000"},
      {"real with an exponent", doc("<real>+1.5E3</real>"), "real 4097700000000000"},
      {"date in 4001", doc("<date>4001-01-01T00:00:00Z</date>"), "date 422d63c37f000000"},
      {"date with a fraction", doc("<date>2001-01-01T00:00:00.5Z</date>"), "date 3fe0000000000000"},
      {"date of a day alone", doc("<date>2001-01-02</date>"), "date 40f5180000000000"},
      {"data over lines", doc("<data>\n\tYWJj\n\tZA==\n</data>"), "data \"abcd\""},
      // A '=' that ends no group of four is passed over, as other readers pass it over.
      {"data with padding inside", doc("<data>AAAA=BBBB</data>"),
       "data \"\\x00\\x00\\x00\\x04\\x10A\""},
      {"data with its padding split by a line end", doc("<data>YQ=\n=</data>"), "data \"a\""},
      {"data without its padding", doc("<data>YWJjZA</data>"), "data \"abcd\""},
      {"empty elements", doc("<array><string/><data/><dict/><array></array></array>"),
       "[\"\", data \"\", {}, []]"},
      {"a value without <plist>", bytesOf("<true/>"), "true"},
      {"DOCTYPE and comments around",
       bytesOf("<!DOCTYPE plist [ <!ENTITY x \">\"> ]><!-- c -->"
               "<plist><false/></plist><!-- end -->"),
       "false"},
      {"UID written as a dictionary", doc("<dict><key>CF$UID</key><integer>3</integer></dict>"),
       "{\"CF$UID\": int 3}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(exact::render(decoded(c.text, &error)), c.value) << error;
  }

  struct Refused {
    const char* name;
    std::string body;
    const char* error;
  } refused[] = {
      {"a key without a value", "<dict><key>a</key></dict>", "a key without a value"},
      {"a value without a key", "<dict><true/></dict>", "a value without a key"},
      {"two keys in a row", "<dict><key>a</key><key>b</key></dict>", "two keys in a row"},
      {"a key outside a dictionary", "<array><key>a</key></array>", "a <key> outside a <dict>"},
      {"an unknown element", "<number>1</number>", "an unknown element <number>"},
      {"text between elements", "<array>x<true/></array>", "text between elements"},
      {"an element inside a string", "<string><true/></string>", "<string> holds <true>"},
      {"a mismatched closing tag", "<array></dict>", "an unexpected </dict>"},
      {"an unknown entity", "<string>&nbsp;</string>", "an unknown entity"},
      {"a reference beyond Unicode", "<string>&#x110000;</string>",
       "a malformed character reference"},
      {"an integer beyond 128 bits", "<integer>170141183460469231731687303715884105728</integer>",
       "a bad <integer>"},
      {"a real that is not one", "<real>1,5</real>", "a bad <real>"},
      {"a date in month 13", "<date>2020-13-01T00:00:00Z</date>", "a bad <date>"},
      {"February 30", "<date>2020-02-30T00:00:00Z</date>", "a bad <date>"},
      {"text inside true", "<true>yes</true>", "text inside <true>"},
      {"an empty plist", "", "an empty <plist>"},
      // Readers differ on which of several values they take, so none is taken.
      {"two values in the list", "<dict/><dict><key>a</key><true/></dict>",
       "a <plist> holding more than one value"},
      // Never fewer bytes than the text holds.
      {"data going on after its padding", "<data>YQ==YmM=</data>", "a bad <data>"},
      {"data ending in a lone letter", "<data>YWJjZ</data>", "a bad <data>"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(c.name);
    std::string error;
    EXPECT_EQ(decoded(doc(c.body), &error), nullptr);
    EXPECT_NE(error.find("XML property list: " + std::string(c.error)), std::string::npos) << error;
  }
}

TEST(PlistCodec, AWriteRefusesWhatItCannotStoreSoThatItReadsBack) {
  using S = NSString::Storage;
  Ref<> plain = Ref<>::adopt(class_createInstance(NSObjectClass()));
  struct Case {
    const char* name;
    Ref<> value;
    const char* binaryError;  // nullptr: stored
    const char* xmlError;
  } cases[] = {
      {"a page's text that is not UTF-8", str("caf\xe9"), "string is not valid UTF-8",
       "string is not valid UTF-8"},
      {"a page's text with a surrogate", str("\xed\xa0\x80"), "string is not valid UTF-8",
       "string is not valid UTF-8"},
      {"Latin-1 bytes read from a file", NSString::stored("caf\xe9", S::Bytes), nullptr,
       "bytes that are not text"},
      {"null", Ref<>(NSNull::null()), nullptr, "null has no XML form"},
      {"a date that is not a number",
       NSDate::sinceReferenceDate(std::numeric_limits<double>::quiet_NaN()), nullptr,
       "too far from the reference date"},
      {"not a property-list value", plain, "not a property-list value",
       "not a property-list value"},
      {"an empty mutable array", NSMutableArray::make({}), nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<NSArray> list = NSArray::make({str("ok"), c.value});
    for (bool xml : {false, true}) {
      const char* want = xml ? c.xmlError : c.binaryError;
      std::string error;
      Bytes out =
          xml ? plistcodec::encodeXML(list, &error) : plistcodec::encodeBinary(list, &error);
      if (!want) {
        EXPECT_FALSE(out.empty()) << error;
        EXPECT_EQ(exact::render(decoded(out, &error)), exact::render(list)) << error;
      } else {
        EXPECT_TRUE(out.empty());
        EXPECT_NE(error.find(want), std::string::npos) << error;
      }
    }
  }
}

TEST(PlistCodec, KeysKeepTheFormTheyWereStoredIn) {
  // One text as two keys: an 8-bit string of UTF-8 bytes and a UTF-16 string, beside a key
  // of Latin-1 bytes.
  const Bytes eightBit{0x55, 'c', 'a', 'f', 0xC3, 0xA9};
  const Bytes utf16{0x64, 0, 'c', 0, 'a', 0, 'f', 0, 0xE9};
  const Bytes latin1{0x54, 'c', 'a', 'f', 0xE9};
  Bytes file =
      bplist({{0xD3, 1, 2, 3, 4, 5, 6}, eightBit, utf16, latin1, {0x10, 1}, {0x10, 2}, {0x10, 3}});
  const std::string want =
      "{\"caf\\xc3\\xa9\": int 2, bytes:\"caf\\xc3\\xa9\": int 1, bytes:\"caf\\xe9\": int 3}";
  std::string error;
  Ref<> value = decoded(file, &error);
  ASSERT_EQ(exact::render(value), want) << error;
  Bytes written = plistcodec::encodeBinary(value, &error);
  EXPECT_EQ(exact::render(decoded(written, &error)), want) << error;
  for (const Bytes& key : {eightBit, utf16, latin1}) {
    EXPECT_NE(std::search(written.begin(), written.end(), key.begin(), key.end()), written.end());
  }
  // A text alone finds the key in the form a program's text takes; the stored form finds
  // each.
  auto* d = objc::as<NSDictionary>(value.get());
  using S = NSString::Storage;
  EXPECT_EQ(intValue(d->objectForKey("caf\xc3\xa9")), 2);
  EXPECT_EQ(intValue(d->objectForStoredKey({"caf\xc3\xa9", S::Bytes})), 1);
  EXPECT_EQ(intValue(d->objectForStoredKey({"caf\xc3\xa9", S::Unicode})), 2);
  // XML holds no form, so it cannot tell the two apart.
  EXPECT_TRUE(plistcodec::encodeXML(value, &error).empty());
  EXPECT_NE(error.find("two keys of one text in different forms"), std::string::npos) << error;
}

// What both readers refuse, and what a write of what they read stores: the same limits.
TEST(PlistCodec, BothReadersKeepOneSetOfLimits) {
  // A writer shares equal values: millions of references to a few integers are a few
  // objects, however often each one is referenced.
  std::vector<Ref<>> small;
  for (int i = 0; i < 100; ++i) small.push_back(num(i));
  std::vector<Ref<>> many;
  many.reserve(2200000);
  for (int i = 0; i < 2200000; ++i) many.push_back(small[i % 100]);
  std::string error;
  Bytes shared = plistcodec::encodeBinary(NSArray::make(std::move(many)), &error);
  ASSERT_FALSE(shared.empty()) << error;
  Ref<> read = decoded(shared, &error);
  auto* list = objc::as<NSArray>(read.get());
  ASSERT_NE(list, nullptr) << error;
  EXPECT_EQ(list->count(), 2200000u);
  EXPECT_EQ(intValue(list->objectAtIndex(2199999)), 99);

  // In XML every element is an object: a list at the limit reads, and what it read is
  // written within the limit too; one object more is refused while it is read.
  auto dicts = [](uint64_t n) {
    std::string s = "<plist><array>";
    s.reserve(n * 7 + 32);
    for (uint64_t i = 0; i < n; ++i) s += "<dict/>";
    return bytesOf(s + "</array></plist>");
  };
  Ref<> atLimit = decoded(dicts(plistcodec::kMaxObjects - 1), &error);
  ASSERT_NE(atLimit, nullptr) << error;
  Bytes written = plistcodec::encodeBinary(atLimit, &error);
  ASSERT_FALSE(written.empty()) << error;
  EXPECT_NE(decoded(written, &error), nullptr) << error;
  EXPECT_EQ(decoded(dicts(plistcodec::kMaxObjects), &error), nullptr);
  EXPECT_NE(error.find("XML property list: too many objects"), std::string::npos) << error;
}

TEST(PlistCodec, AContainerStoredOnceIsAsDeepAsItsDeepestPlace) {
  auto wrap = [](Ref<> v, int times) {
    for (int i = 0; i < times; ++i) v = NSArray::make({v});
    return v;
  };
  Ref<> chain = wrap(num(1), 200);
  // The chain is stored once: first one container down, then 56 or 57 down.
  std::string error;
  Ref<> deepest = NSArray::make({chain, wrap(chain, 55)});
  Bytes bytes = plistcodec::encodeBinary(deepest, &error);
  ASSERT_FALSE(bytes.empty()) << error;
  EXPECT_EQ(exact::render(decoded(bytes, &error)), exact::render(deepest)) << error;
  EXPECT_TRUE(plistcodec::encodeBinary(NSArray::make({chain, wrap(chain, 56)}), &error).empty());
  EXPECT_NE(error.find("too deeply nested"), std::string::npos) << error;
}

}  // namespace
