#include "platform/corefoundation/preferences.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/corefoundation/cf_files.h"
#include "tests/corefoundation/test_root.h"

namespace {

const std::string kDomain = "com.example.prefs";

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Value equality that also tells booleans, integers and reals apart.
bool sameValue(id a, id b) {
  if (!a || !b) return a == b;
  if (object_getClass(a) != object_getClass(b)) {
    // Mutable and immutable containers of the same kind are the same value.
    bool arrays = objc::as<NSArray>(a) && objc::as<NSArray>(b);
    bool dicts = objc::as<NSDictionary>(a) && objc::as<NSDictionary>(b);
    if (!arrays && !dicts) return false;
  }
  if (auto* na = objc::as<NSNumber>(a)) {
    auto* nb = objc::as<NSNumber>(b);
    if (na->kind() != nb->kind()) return false;
    if (na->kind() == NSNumber::Kind::Real) return na->doubleValue() == nb->doubleValue();
    return na->longLongValue() == nb->longLongValue();
  }
  if (auto* aa = objc::as<NSArray>(a)) {
    auto* ab = objc::as<NSArray>(b);
    if (aa->count() != ab->count()) return false;
    for (size_t i = 0; i < aa->count(); ++i) {
      if (!sameValue(aa->objectAtIndex(i), ab->objectAtIndex(i))) return false;
    }
    return true;
  }
  if (auto* da = objc::as<NSDictionary>(a)) {
    auto* db = objc::as<NSDictionary>(b);
    if (da->count() != db->count()) return false;
    for (const auto& [k, v] : da->entries()) {
      if (!sameValue(v.get(), db->objectForKey(k))) return false;
    }
    return true;
  }
  return isEqual(a, b);
}

Ref<NSDictionary> dict(std::initializer_list<std::pair<const char*, Ref<>>> entries) {
  NSDictionary::Map m;
  for (const auto& [k, v] : entries) m[k] = v;
  return NSDictionary::make(std::move(m));
}

Ref<NSArray> array(std::initializer_list<Ref<>> items) {
  return NSArray::make(items);
}

// Reads the domain the way every reader does: the key list, then the values of those keys.
Ref<NSDictionary> readAsReader(const std::string& domain) {
  Ref<NSString> name = str(domain);
  Ref<NSArray> keys =
      CFPreferencesCopyKeyList(name, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  if (!keys) return NSDictionary::make();
  return CFPreferencesCopyMultiple(keys, name, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

void writeAsWriter(const std::string& domain, NSDictionary* values) {
  CFPreferencesSetMultiple(values, nullptr, str(domain), kCFPreferencesCurrentUser,
                           kCFPreferencesAnyHost);
}

// ---- Hand-made binary property lists (4-byte offsets and references) ----

void appendBE(Bytes& out, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Bytes bArray(const std::vector<uint32_t>& refs) {
  Bytes o;
  if (refs.size() < 15) {
    o.push_back(static_cast<uint8_t>(0xA0 | refs.size()));
  } else {
    o.push_back(0xAF);
    o.push_back(0x12);
    appendBE(o, refs.size(), 4);
  }
  for (uint32_t r : refs) appendBE(o, r, 4);
  return o;
}

Bytes bInt(uint8_t v) {
  return {0x10, v};
}

Bytes bplist(const std::vector<Bytes>& objects, uint64_t top = 0) {
  Bytes out = bytesOf("bplist00");
  std::vector<uint64_t> offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(out.size());
    out.insert(out.end(), o.begin(), o.end());
  }
  uint64_t table = out.size();
  for (uint64_t off : offsets) appendBE(out, off, 4);
  out.insert(out.end(), 6, 0);
  out.push_back(4);  // offset size
  out.push_back(4);  // reference size
  appendBE(out, objects.size(), 8);
  appendBE(out, top, 8);
  appendBE(out, table, 8);
  return out;
}

// `depth` arrays, each holding the next, around one integer.
Bytes nestedBinary(size_t depth) {
  std::vector<Bytes> objects;
  for (size_t i = 0; i < depth; ++i) objects.push_back(bArray({static_cast<uint32_t>(i + 1)}));
  objects.push_back(bInt(7));
  return bplist(objects);
}

Bytes nestedXml(size_t depth) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
  for (size_t i = 0; i < depth; ++i) s += "<array>";
  s += "<integer>7</integer>";
  for (size_t i = 0; i < depth; ++i) s += "</array>";
  s += "</plist>\n";
  return bytesOf(s);
}

// `depth` copies of `open` followed by as many of `close`, inside a plist element (and in an
// array of their own with `inArray`).
Bytes repeatedXml(const std::string& open, const std::string& close, size_t depth,
                  bool inArray = false) {
  std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  if (inArray) s += "<array>";
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  if (inArray) s += "</array>";
  s += "</plist>";
  return bytesOf(s);
}

int run(const std::string& command) {
  return std::system(command.c_str());
}

bool havePlistutil() {
  return run("command -v plistutil >/dev/null 2>&1") == 0;
}

class PreferencesTest : public DeviceRootTest {
 protected:
  std::string domainPath(const std::string& domain = kDomain) {
    return path("var/mobile/Library/Preferences/" + domain + ".plist");
  }
};

// ---- Values ----

struct ValueCase {
  const char* name;
  Ref<> value;
  bool exactInXml;  // XML dates carry whole seconds only
};

std::vector<ValueCase> valueCases() {
  const double t2020 = 1600000000.0;  // 2020-09-13T12:26:40Z
  return {
      {"string", str("07:05"), true},
      {"empty string", str(""), true},
      {"non-ASCII string",
       str("Gr\xc3\xbc\xc3\x9f"
           "e \xe2\x9c\x93 \xe6\x97\xa5"),
       true},
      {"zero", num(0), true},
      {"negative integer", num(-3), true},
      {"largest integer", num(LLONG_MAX), true},
      {"smallest integer", num(LLONG_MIN), true},
      {"real", NSNumber::real(0.5), true},
      {"negative real", NSNumber::real(-2.25), true},
      {"inexact real", NSNumber::real(0.1), true},
      {"huge real", NSNumber::real(1e300), true},
      {"true", boolean(true), true},
      {"false", boolean(false), true},
      {"date at the reference date", NSDate::at(NSDate::kReferenceDate), true},
      {"date in 1970", NSDate::at(0), true},
      {"date in 2020", NSDate::at(t2020), true},
      {"date with a fraction", NSDate::at(t2020 + 0.25), false},
      {"date before the reference date with a fraction", NSDate::at(NSDate::kReferenceDate - 1.5),
       false},
      {"empty data", NSData::make({}), true},
      {"data", NSData::make({0, 1, 2, 255, 0}), true},
      {"empty array", NSArray::make(), true},
      {"mixed array",
       array({num(1), str("a"), array({boolean(true)}), dict({{"x", NSNumber::real(2.5)}})}), true},
      {"empty dictionary", NSDictionary::make(), true},
      {"schedule records",
       dict({{"programs", array({dict({{"onTime", str("07:05")},
                                       {"offTime", str("22:30")},
                                       {"days", array({str("M"), str("Tu")})}}),
                                 dict({{"onTime", str("00:00")}, {"offTime", str("00:00")}})})}}),
       true},
  };
}

TEST_F(PreferencesTest, EveryValueTypeRoundTrips) {
  for (const ValueCase& c : valueCases()) {
    SCOPED_TRACE(c.name);
    writeAsWriter(kDomain, dict({{"value", c.value}}));
    Ref<NSDictionary> back = readAsReader(kDomain);
    EXPECT_TRUE(sameValue(back->objectForKey("value"), c.value))
        << describe(back->objectForKey("value")) << " vs " << describe(c.value);

    std::string error;
    Ref<> bin = plistcodec::decode(plistcodec::encodeBinary(c.value), &error);
    EXPECT_TRUE(sameValue(bin, c.value)) << error << " " << describe(bin);
    if (c.exactInXml) {
      Ref<> xml = plistcodec::decode(plistcodec::encodeXML(c.value), &error);
      EXPECT_TRUE(sameValue(xml, c.value)) << error << " " << describe(xml);
    }
  }
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(PreferencesTest, WritesMergeIntoTheDomainAndRemoveListedKeys) {
  Ref<NSString> name = str(kDomain);
  EXPECT_EQ(CFPreferencesCopyKeyList(name, kCFPreferencesCurrentUser, kCFPreferencesAnyHost),
            nullptr);
  EXPECT_EQ(CFPreferencesCopyMultiple(array({str("a")}), name, kCFPreferencesCurrentUser,
                                      kCFPreferencesAnyHost)
                ->count(),
            0u);

  writeAsWriter(kDomain, dict({{"a", num(1)}, {"b", num(2)}}));
  CFPreferencesSetMultiple(dict({{"b", num(3)}, {"c", str("x")}}), array({str("a")}), name,
                           kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  EXPECT_TRUE(sameValue(readAsReader(kDomain), dict({{"b", num(3)}, {"c", str("x")}})));

  // Only listed keys that the domain holds come back.
  Ref<NSDictionary> some = CFPreferencesCopyMultiple(
      array({str("c"), str("missing")}), name, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
  EXPECT_TRUE(sameValue(some, dict({{"c", str("x")}})));
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(PreferencesTest, AValueThatCannotBeStoredLeavesTheDomainAsItWas) {
  writeAsWriter(kDomain, dict({{"a", num(1)}}));
  Bytes before = readBytes(domainPath());
  Ref<> plain = Ref<>::adopt(class_createInstance(NSObjectClass()));
  struct Case {
    const char* name;
    Ref<> value;
  } cases[] = {
      {"not a property-list value", plain},
      // A text a page makes must be valid UTF-8: other readers refuse a list holding
      // anything else. (A text read from a file goes back in the form it came in.)
      {"string that is not UTF-8", str("caf\xe9")},
      {"string with a surrogate", str("\xed\xa0\x80")},
      {"string with an overlong form", str("\xc0\xaf")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(prefs::writeDomain(kDomain, dict({{"b", c.value}})));
    EXPECT_EQ(takeLog().size(), 1u);
    EXPECT_EQ(readBytes(domainPath()), before);
    std::string error;
    EXPECT_TRUE(plistcodec::encodeBinary(c.value, &error).empty());
    EXPECT_FALSE(error.empty());
  }
  // Every other text, up to the last code point, is stored.
  EXPECT_TRUE(
      prefs::writeDomain(kDomain, dict({{"\xc3\xa9", str("\xf4\x8f\xbf\xbf \xe2\x82\xac")}})));
  EXPECT_EQ(stringValue(readAsReader(kDomain)->objectForKey("\xc3\xa9")),
            "\xf4\x8f\xbf\xbf \xe2\x82\xac");
}

TEST_F(PreferencesTest, AStoredKeyThatIsNotUtf8IsWrittenBackAsItWas) {
  // A key with bytes that are not UTF-8 in an ASCII string object, as a damaged or foreign
  // file holds it: readers take it, and a write of another key keeps it byte for byte.
  Bytes latin1Key = Bytes{0x52, 'k', 0x96};
  Bytes file = bplist({Bytes{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, latin1Key, bInt(5)});
  writeBytes(domainPath(), file);
  EXPECT_EQ(intValue(readAsReader(kDomain)->objectForKey("k\x96")), 5);
  EXPECT_TRUE(prefs::writeDomain(kDomain, dict({{"other", num(1)}})));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_TRUE(sameValue(readAsReader(kDomain), dict({{"k\x96", num(5)}, {"other", num(1)}})));
  Bytes now = readBytes(domainPath());
  EXPECT_NE(std::search(now.begin(), now.end(), latin1Key.begin(), latin1Key.end()), now.end());
  // One text stored as two keys, in an 8-bit string of UTF-8 bytes and in a UTF-16 string:
  // two settings, through every reader and every write.
  Bytes eightBit{0x55, 'c', 'a', 'f', 0xC3, 0xA9};
  Bytes utf16{0x64, 0, 'c', 0, 'a', 0, 'f', 0, 0xE9};
  writeBytes(domainPath(), bplist({Bytes{0xD2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4},
                                   eightBit, utf16, bInt(1), bInt(2)}));
  for (int write = 0; write < 2; ++write) {
    SCOPED_TRACE(write ? "after a write" : "as stored");
    Ref<NSDictionary> read = readAsReader(kDomain);
    EXPECT_EQ(read->count(), write ? 3u : 2u);
    EXPECT_EQ(intValue(read->objectForStoredKey({"caf\xc3\xa9", NSString::Storage::Bytes})), 1);
    EXPECT_EQ(intValue(read->objectForKey("caf\xc3\xa9")), 2);
    now = readBytes(domainPath());
    for (const Bytes& key : {eightBit, utf16}) {
      EXPECT_NE(std::search(now.begin(), now.end(), key.begin(), key.end()), now.end());
    }
    // What a settings page does: the whole domain as read, stored back.
    writeAsWriter(kDomain, NSMutableDictionary::make(read->entries()).get());
    ASSERT_TRUE(prefs::writeDomain(kDomain, dict({{"other", num(1)}})));
  }

  // Keys with a NUL character, in 8-bit and in UTF-16 string objects, are read whole.
  for (const Bytes& key : {Bytes{0x52, 'k', 0}, Bytes{0x62, 0, 'k', 0, 0}}) {
    std::string error;
    Ref<> value =
        plistcodec::decode(bplist({Bytes{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, key, bInt(5)}), &error);
    auto* d = objc::as<NSDictionary>(value.get());
    ASSERT_NE(d, nullptr) << error;
    EXPECT_EQ(intValue(d->objectForKey(std::string("k\0", 2))), 5);
  }
}

// ---- Files other tools read and write ----

TEST_F(PreferencesTest, PlistutilReadsTheDomainFile) {
  if (!havePlistutil()) GTEST_SKIP() << "plistutil is not installed";
  writeAsWriter(kDomain, dict({{"Enabled", boolean(true)},
                               {"lockEDGE", boolean(false)},
                               {"delayTime", num(5)},
                               {"minRate", num(-3)},
                               {"ratio", NSNumber::real(0.5)},
                               {"when", NSDate::at(1600000000.0)},
                               {"blob", NSData::make({1, 2, 3})},
                               {"programs", array({dict({{"onTime", str("07:05")}})})}}));
  Bytes file = readBytes(domainPath());
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 8), "bplist00");

  std::string xmlPath = path("out.xml");
  ASSERT_EQ(run("plistutil -i '" + domainPath() + "' -o '" + xmlPath + "' -f xml"), 0);
  Bytes xmlBytes = readBytes(xmlPath);
  std::string xml(xmlBytes.begin(), xmlBytes.end());
  for (const char* expected :
       {"<key>Enabled</key>", "<true/>", "<false/>", "<integer>5</integer>",
        "<integer>-3</integer>", "<real>0.5</real>", "<date>2020-09-13T12:26:40Z</date>", "AQID",
        "<string>07:05</string>", "<key>programs</key>"}) {
    EXPECT_NE(xml.find(expected), std::string::npos) << expected << " missing from\n" << xml;
  }
}

TEST_F(PreferencesTest, ReadsADomainFileWrittenByPlistutil) {
  if (!havePlistutil()) GTEST_SKIP() << "plistutil is not installed";
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Enabled</key><false/>
	<key>delayTime</key><integer>0</integer>
	<key>maxRate</key><integer>-4</integer>
	<key>ratio</key><real>-2.25</real>
	<key>when</key><date>2020-09-13T12:26:40Z</date>
	<key>blob</key><data>AQID</data>
	<key>programs</key>
	<array>
		<dict>
			<key>days</key><array><string>Sa</string><string>Su</string></array>
			<key>onTime</key><string>07:05</string>
		</dict>
	</array>
</dict>
</plist>
)";
  std::string xmlPath = path("in.xml");
  writeBytes(xmlPath, bytesOf(xml));
  std::filesystem::create_directories(std::filesystem::path(domainPath()).parent_path());
  ASSERT_EQ(run("plistutil -i '" + xmlPath + "' -o '" + domainPath() + "' -f bin"), 0);

  Ref<NSDictionary> expected =
      dict({{"Enabled", boolean(false)},
            {"delayTime", num(0)},
            {"maxRate", num(-4)},
            {"ratio", NSNumber::real(-2.25)},
            {"when", NSDate::at(1600000000.0)},
            {"blob", NSData::make({1, 2, 3})},
            {"programs",
             array({dict({{"days", array({str("Sa"), str("Su")})}, {"onTime", str("07:05")}})})}});
  Ref<NSDictionary> got = readAsReader(kDomain);
  EXPECT_TRUE(sameValue(got, expected)) << describe(got);
  // The same text read directly as XML.
  EXPECT_TRUE(sameValue(plistcodec::decode(bytesOf(xml)), expected));
}

// ---- Concurrency ----

TEST_F(PreferencesTest, TwoProcessesWritingDifferentKeysLoseNone) {
  constexpr int kWrites = 200;
  auto writeKey = [](const std::string& prefix, int i) {
    NSDictionary::Map m;
    m[prefix + std::to_string(i)] = num(i);
    return prefs::writeDomain(kDomain, NSDictionary::make(std::move(m)).get());
  };
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    for (int i = 0; i < kWrites; ++i) failures += writeKey("child-", i) ? 0 : 1;
    ::_exit(failures == 0 ? 0 : 1);
  }
  int lost = 0;
  for (int i = 0; i < kWrites; ++i) {
    EXPECT_TRUE(writeKey("parent-", i));
    // A read while the other process writes sees a whole file holding every key written here.
    Ref<NSDictionary> now = prefs::readDomain(kDomain);
    for (int j = 0; j <= i; ++j) {
      if (!now->objectForKey("parent-" + std::to_string(j))) ++lost;
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(lost, 0);

  Ref<NSDictionary> all = readAsReader(kDomain);
  EXPECT_EQ(all->count(), static_cast<size_t>(2 * kWrites));
  for (int i = 0; i < kWrites; ++i) {
    for (const char* prefix : {"parent-", "child-"}) {
      EXPECT_EQ(intValue(all->objectForKey(prefix + std::to_string(i))), i) << prefix << i;
    }
  }
  EXPECT_TRUE(takeLog().empty());
}

// ---- Damaged files ----

TEST_F(PreferencesTest, AFileThatDoesNotParseReadsEmptyAndIsKeptAsideOnTheNextWrite) {
  Bytes valid = plistcodec::encodeBinary(dict({{"kept", str("value")}, {"n", num(42)}}));
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"text", bytesOf("not a property list\n")},
      {"binary cut in half", Bytes(valid.begin(), valid.begin() + valid.size() / 2)},
      {"binary header only", bytesOf("bplist00")},
      {"XML cut short", bytesOf("<?xml version=\"1.0\"?><plist><dict><key>a</key>")},
      {"top level is an array", plistcodec::encodeBinary(array({num(1)}))},
      {"nested too deeply", nestedBinary(5000)},
      // Other readers would take one or the other dictionary.
      {"XML holding two dictionaries",
       bytesOf("<plist><dict><key>a</key><true/></dict><dict><key>b</key><true/></dict></plist>")},
      {"XML data going on after its padding",
       bytesOf("<plist><dict><key>d</key><data>YQ==YmM=</data></dict></plist>")},
      // Refused while it is read, long before its values would take a gigabyte.
      {"XML of 3,000,000 empty dictionaries",
       [] {
         std::string s = "<plist><array>";
         s.reserve(21000100);
         for (int i = 0; i < 3000000; ++i) s += "<dict/>";
         return bytesOf(s + "</array></plist>");
       }()},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string domain = kDomain + ".corrupt" + std::to_string(n++);
    std::string file = domainPath(domain);
    writeBytes(file, c.bytes);

    takeLog();
    EXPECT_EQ(
        CFPreferencesCopyKeyList(str(domain), kCFPreferencesCurrentUser, kCFPreferencesAnyHost),
        nullptr);
    EXPECT_EQ(prefs::readDomain(domain)->count(), 0u);
    EXPECT_EQ(readBytes(file), c.bytes);  // reading leaves the file alone
    // One line per read, naming the file and why.
    std::vector<std::string> readLog = takeLog();
    ASSERT_EQ(readLog.size(), 2u);
    EXPECT_EQ(readLog[0], readLog[1]);
    EXPECT_EQ(readLog[0].find("CFPreferences: " + domain + ".plist cannot be read ("), 0u)
        << readLog[0];
    EXPECT_NE(readLog[0].find("); reading it as empty"), std::string::npos) << readLog[0];

    EXPECT_TRUE(prefs::writeDomain(domain, dict({{"k", num(1)}})));
    std::vector<std::string> log = takeLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(domain + ".plist.corrupt"), std::string::npos) << log[0];
    EXPECT_EQ(readBytes(file + ".corrupt"), c.bytes);
    EXPECT_TRUE(sameValue(readAsReader(domain), dict({{"k", num(1)}})));

    // A second damaged file goes beside the first instead of over it.
    writeBytes(file, bytesOf("damaged again"));
    EXPECT_TRUE(prefs::writeDomain(domain, dict({{"k", num(2)}})));
    EXPECT_EQ(readBytes(file + ".corrupt"), c.bytes);
    EXPECT_EQ(readBytes(file + ".corrupt.1"), bytesOf("damaged again"));
    EXPECT_TRUE(sameValue(readAsReader(domain), dict({{"k", num(2)}})));
    EXPECT_EQ(takeLog().size(), 1u);
  }
}

TEST_F(PreferencesTest, AFileRewrittenInPlaceIsReadAfresh) {
  // Same size, same folder entry, rewritten at once: only the bytes tell the two apart.
  Bytes on = plistcodec::encodeBinary(dict({{"k", boolean(true)}}));
  Bytes off = plistcodec::encodeBinary(dict({{"k", boolean(false)}}));
  ASSERT_EQ(on.size(), off.size());
  for (int i = 0; i < 3; ++i) {
    writeBytes(domainPath(), on);
    EXPECT_TRUE(boolValue(readAsReader(kDomain)->objectForKey("k")));
    writeBytes(domainPath(), off);
    EXPECT_FALSE(boolValue(readAsReader(kDomain)->objectForKey("k")));
  }
  // And a damaged file that is mended reads as mended, with one line per read before.
  writeBytes(domainPath(), bytesOf("damaged"));
  takeLog();
  EXPECT_EQ(readAsReader(kDomain)->count(), 0u);
  EXPECT_EQ(readAsReader(kDomain)->count(), 0u);
  EXPECT_EQ(takeLog().size(), 2u);
  writeBytes(domainPath(), on);
  EXPECT_TRUE(boolValue(readAsReader(kDomain)->objectForKey("k")));
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(PreferencesTest, AnEmptyFileIsAnEmptyDomainAndNotKeptAside) {
  writeBytes(domainPath(), {});
  EXPECT_EQ(readAsReader(kDomain)->count(), 0u);
  EXPECT_TRUE(prefs::writeDomain(kDomain, dict({{"k", num(1)}})));
  EXPECT_FALSE(std::filesystem::exists(domainPath() + ".corrupt"));
  EXPECT_TRUE(takeLog().empty());
}

TEST_F(PreferencesTest, FoldersArePrivateAndFilesOwnerOnly) {
  mode_t old = ::umask(0);
  writeAsWriter(kDomain, dict({{"k", num(1)}}));
  writeAsWriter(kDomain, dict({{"k", num(2)}}));
  ::umask(old);
  for (const char* folder :
       {"var", "var/mobile", "var/mobile/Library", "var/mobile/Library/Preferences"}) {
    EXPECT_EQ(mode(path(folder)), 0700u) << folder;
  }
  EXPECT_EQ(mode(domainPath()), 0600u);
  EXPECT_EQ(mode(domainPath() + ".lock"), 0600u);
  // No temporary file is left behind.
  std::vector<std::string> files;
  for (const auto& e :
       std::filesystem::directory_iterator(path("var/mobile/Library/Preferences"))) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{kDomain + ".plist", kDomain + ".plist.lock"}));
}

TEST_F(PreferencesTest, AWriteRemovesTemporaryFilesOfInterruptedWrites) {
  writeAsWriter(kDomain, dict({{"k", num(1)}}));
  // What a writer killed before its rename leaves behind, and names that only look alike.
  writeBytes(domainPath() + ".tmp.AbC123", bytesOf("half a write"));
  writeBytes(domainPath() + ".tmp.zzzzzz", {});
  writeBytes(domainPath() + ".tmp.short", bytesOf("x"));
  writeBytes(path("var/mobile/Library/Preferences/other.plist.tmp.AbC123"), bytesOf("x"));
  takeLog();
  EXPECT_TRUE(prefs::writeDomain(kDomain, dict({{"k", num(2)}})));
  std::vector<std::string> log = takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("removed 2 temporary files"), std::string::npos) << log[0];
  EXPECT_EQ(listTree(),
            (std::vector<std::string>{
                "var", "var/mobile", "var/mobile/Library", "var/mobile/Library/Preferences",
                "var/mobile/Library/Preferences/" + kDomain + ".plist",
                "var/mobile/Library/Preferences/" + kDomain + ".plist.lock",
                "var/mobile/Library/Preferences/" + kDomain + ".plist.tmp.short",
                "var/mobile/Library/Preferences/other.plist.tmp.AbC123"}));
  EXPECT_EQ(intValue(readAsReader(kDomain)->objectForKey("k")), 2);
}

TEST_F(PreferencesTest, AFileThatCannotBeOpenedReadsEmptyAndIsNeverReplaced) {
  // A link to itself cannot be opened by anyone, root included.
  std::filesystem::create_directories(path("var/mobile/Library/Preferences"));
  ASSERT_EQ(::symlink((kDomain + ".plist").c_str(), domainPath().c_str()), 0);
  takeLog();
  EXPECT_EQ(readAsReader(kDomain)->count(), 0u);
  std::vector<std::string> log = takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(kDomain + ".plist cannot be read (Too many levels of symbolic links)"),
            std::string::npos)
      << log[0];
  EXPECT_FALSE(prefs::writeDomain(kDomain, dict({{"k", num(1)}})));
  log = takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("not writing"), std::string::npos) << log[0];
  EXPECT_TRUE(std::filesystem::is_symlink(domainPath()));
}

// ---- Refused requests ----

TEST_F(PreferencesTest, ADomainNameThatIsNotAPlainFileNameIsRefused) {
  const std::string names[] = {
      "",     ".",           "..",        "a/b",     "../../escape",
      "/abs", "line\nbreak", "tab\there", "del\x7f", std::string(201, 'x')};
  for (const std::string& name : names) {
    SCOPED_TRACE(cf_files::printable(name));
    EXPECT_EQ(prefs::domainFile(name), "");
    EXPECT_EQ(CFPreferencesCopyKeyList(str(name), kCFPreferencesCurrentUser, kCFPreferencesAnyHost),
              nullptr);
    EXPECT_EQ(takeLog().size(), 1u);
    writeAsWriter(name, dict({{"k", num(1)}}));
    EXPECT_EQ(takeLog().size(), 1u);
    EXPECT_FALSE(prefs::writeDomain(name, dict({{"k", num(1)}})));
    EXPECT_EQ(takeLog().size(), 1u);
  }
  EXPECT_TRUE(listTree().empty());
  // Dots and blanks inside a name are fine.
  EXPECT_NE(prefs::domainFile("com.example. odd-name_1"), "");
}

TEST_F(PreferencesTest, OtherScopesReadEmptyAndWriteNothing) {
  writeAsWriter(kDomain, dict({{"k", num(1)}}));
  Bytes before = readBytes(domainPath());
  struct Scope {
    NSString* user;
    NSString* host;
  } scopes[] = {{kCFPreferencesAnyUser, kCFPreferencesAnyHost},
                {kCFPreferencesCurrentUser, kCFPreferencesCurrentHost},
                {kCFPreferencesAnyUser, kCFPreferencesCurrentHost},
                {nullptr, nullptr}};
  for (const Scope& s : scopes) {
    SCOPED_TRACE(describe(s.user) + " " + describe(s.host));
    EXPECT_EQ(CFPreferencesCopyKeyList(str(kDomain), s.user, s.host), nullptr);
    EXPECT_EQ(CFPreferencesCopyMultiple(nullptr, str(kDomain), s.user, s.host)->count(), 0u);
    CFPreferencesSetMultiple(dict({{"other", num(2)}}), nullptr, str(kDomain), s.user, s.host);
    EXPECT_EQ(takeLog().size(), 3u);
  }
  EXPECT_EQ(readBytes(domainPath()), before);
  // The scope names compare by value, not by pointer.
  EXPECT_EQ(CFPreferencesCopyKeyList(str(kDomain), str("kCFPreferencesCurrentUser"),
                                     str("kCFPreferencesAnyHost"))
                ->count(),
            1u);
}

// ---- Hostile bytes ----

TEST_F(PreferencesTest, HostileInputIsRejectedWithoutCrashing) {
  // Object n is an array holding object n-1 twice: a few bytes that expand to 2^60 objects.
  std::vector<Bytes> doubling{bInt(1)};
  for (uint32_t i = 1; i <= 60; ++i) doubling.push_back(bArray({i - 1, i - 1}));
  // Three arrays each holding the next, the last one holding the first.
  std::vector<Bytes> cycle{bArray({1}), bArray({2}), bArray({0})};
  // An offset table that points past its own start.
  Bytes badOffset = bplist({bInt(1)});
  badOffset[8 + 2] = 0xff;
  // An array that claims more references than the file holds.
  Bytes longArray = bplist({Bytes{0xAF, 0x12, 0x10, 0x00, 0x00, 0x00}});

  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"binary nested 256 deep", nestedBinary(256), nullptr},
      {"binary nested 257 deep", nestedBinary(257), "too deeply nested"},
      {"binary nested 100000 deep", nestedBinary(100000), "too deeply nested"},
      {"XML nested 256 deep", nestedXml(256), nullptr},
      {"XML nested 257 deep", nestedXml(257), "too deeply nested"},
      {"XML nested 100000 deep", nestedXml(100000), "too deeply nested"},
      {"XML nested with blanks in its tags",
       bytesOf("<plist>" + std::string(300, ' ') +
               [] {
                 std::string s;
                 for (int i = 0; i < 300; ++i) s += "<dict ><key>k</key><array/><key>n</key>";
                 return s;
               }()),
       "too deeply nested"},
      {"XML tags that never close",
       [] {
         std::string s = "<plist>";
         while (s.size() < (1u << 20)) s += "<array</array";
         return bytesOf(s);
       }(),
       "property list"},
      // Closing tags that a parser does not take as closing must not hide the nesting: they
      // are either passed over with the nesting counted, or refused where they stand.
      {"XML with a NUL inside its tags",
       repeatedXml(std::string("<array\0>", 8), "</array>", 100000), "NUL"},
      {"XML closing each array inside a comment",
       repeatedXml("<array><!--</array>-->", "</array>", 100000), "too deeply nested"},
      {"XML closing each array inside a processing instruction",
       repeatedXml("<array><?x </array>?>", "</array>", 100000), "too deeply nested"},
      {"XML closing each array inside a CDATA section",
       repeatedXml("<array><string><![CDATA[</array>]]></string>", "</array>", 100000),
       "too deeply nested"},
      {"XML closing each array inside a string",
       repeatedXml("<array><string></array></string>", "</array>", 100000),
       "<string> holds </array>"},
      {"XML with a comment hiding the end of a string",
       repeatedXml("<array><string><!--</string>--></array></string>", "</array>", 100000),
       "<string> holds </array>"},
      {"XML with an internal subset hiding closing tags",
       repeatedXml("<!DOCTYPE x [ </array> ]><array>", "</array>", 300),
       "a declaration inside the list"},
      {"XML with 300 arrays side by side", repeatedXml("<array/><array></array>", "", 300, true),
       nullptr},
      {"shared references expanding exponentially", bplist(doubling, 60), "too many objects"},
      {"reference cycle", bplist(cycle), "reference cycle"},
      {"offset out of bounds", badOffset, "out of bounds"},
      {"container longer than the file", longArray, "out of bounds"},
      {"bad trailer", bytesOf("bplist00" + std::string(40, '\xff')), "binary property list"},
      {"empty", Bytes{}, "empty"},
      {"larger than the cap", Bytes((64u << 20) + 1, ' '), "too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    Ref<> value = plistcodec::decode(c.bytes, &error);
    if (!c.error) {
      EXPECT_NE(value, nullptr) << error;
      continue;
    }
    EXPECT_EQ(value, nullptr);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
}

TEST_F(PreferencesTest, EncodingRefusesNestingThatDecodingWouldReject) {
  Ref<> deep = num(1);
  for (int i = 0; i < 300; ++i) deep = array({deep});
  std::string error;
  EXPECT_TRUE(plistcodec::encodeBinary(deep, &error).empty());
  EXPECT_NE(error.find("too deeply nested"), std::string::npos) << error;
  error.clear();
  EXPECT_TRUE(plistcodec::encodeXML(deep, &error).empty());
  EXPECT_NE(error.find("too deeply nested"), std::string::npos) << error;

  // Far deeper, through the writer: refused with one line, the domain left as it was.
  writeAsWriter(kDomain, dict({{"kept", num(1)}}));
  Bytes before = readBytes(domainPath());
  for (int i = 0; i < 5000; ++i) deep = array({deep});
  takeLog();
  EXPECT_FALSE(prefs::writeDomain(kDomain, dict({{"deep", deep}})));
  std::vector<std::string> log = takeLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("too deeply nested"), std::string::npos) << log[0];
  EXPECT_EQ(readBytes(domainPath()), before);
}

}  // namespace
