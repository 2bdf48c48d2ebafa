// Settings domains that another writer stored (Python's plistlib, the system's own), through
// the store and the hook library's loader: one write of one key keeps every other value as
// it was, a value that was read can always be written back, and well-formed files are read.
// plistlib both writes the files and judges the result.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/keys.h"
#include "hook/flags.h"
#include "hook/kelver.h"
#include "platform/corefoundation/plistcodec.h"
#include "platform/corefoundation/preferences.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"
#include "platform/foundation/runloop.h"
#include "tests/corefoundation/exact_values.h"
#include "tests/corefoundation/test_root.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Debian's own interpreter: another python3 earlier on PATH may be another install.
constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kScript = KELVANE_FOREIGN_PLIST;

struct Outcome {
  int status;
  std::string output;
};

Outcome python(const std::string& args) {
  std::string command = std::string(kPython) + " '" + kScript + "' " + args + " 2>&1";
  Outcome r{-1, {}};
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

class ForeignFilesTest : public DeviceRootTest {
 protected:
  void SetUp() override {
    DeviceRootTest::SetUp();
    ASSERT_EQ(::access(kPython, X_OK), 0)
        << "these tests need " << kPython
        << " (Debian's python3 package, which scripts/install-deps.sh installs): its plistlib "
           "is the other writer they check the store against";
  }

  std::string domainPath() const {
    return path("var/mobile/Library/Preferences/" + std::string(kelvane::kDomain) + ".plist");
  }
  std::string foreignPath(const std::string& name) const { return path(name + ".foreign"); }

  // Stores the file of case `name` as the domain, as plistlib writes it.
  void storeForeign(const std::string& name) {
    Outcome r = python("make " + name + " '" + foreignPath(name) + "'");
    ASSERT_EQ(r.status, 0) << r.output;
    writeBytes(domainPath(), readBytes(foreignPath(name)));
  }

  // What plistlib finds changed from the foreign file of `name` to the domain, besides
  // `key` being true: one line per difference.
  std::string plistlibDifferences(const std::string& name, const std::string& key) {
    Outcome r = python("compare '" + foreignPath(name) + "' '" + domainPath() + "' " + key);
    return r.status == 0 ? r.output : "status " + std::to_string(r.status) + ": " + r.output;
  }

  static bool write(const char* key, bool value) {
    return prefs::writeDomain(kelvane::kDomain, NSDictionary::make({{key, boolean(value)}}));
  }

  // Every value of `before` as the domain reads now, stored alike.
  void expectKept(const NSDictionary* before) {
    Ref<NSDictionary> after = prefs::readDomain(kelvane::kDomain);
    for (const auto& [key, value] : before->entries()) {
      SCOPED_TRACE(key);
      EXPECT_EQ(exact::render(after->objectForKey(key)), exact::render(value.get()));
    }
  }

  bool keptAside() const { return std::filesystem::exists(domainPath() + ".corrupt"); }
};

TEST_F(ForeignFilesTest, AWriteOfOneKeyKeepsEveryOtherValueExactly) {
  storeForeign("wide-values");
  std::string error;
  Ref<> before = plistcodec::decode(readBytes(domainPath()), &error);
  ASSERT_NE(objc::as<NSDictionary>(before.get()), nullptr) << error;
  ASSERT_TRUE(write(kelvane::kLockEDGE, true));
  EXPECT_TRUE(takeLog().empty());
  EXPECT_EQ(plistlibDifferences("wide-values", kelvane::kLockEDGE), "");
  expectKept(objc::as<NSDictionary>(before.get()));
  // And the values are what plistlib stored, not only the same as they read before.
  Ref<NSDictionary> now = prefs::readDomain(kelvane::kDomain);
  for (auto [key, expected] : std::initializer_list<std::pair<const char*, const char*>>{
           {"uint64max", "int 18446744073709551615"},
           {"two63", "int 9223372036854775808"},
           {"minint64", "int -9223372036854775808"},
           {"wide", "int 1267650600228229401496703205376"},
           {"wideNegative", "int -1267650600228229401496703205381"},
           {"nul", "\"a\\x00b\""},
           {"future", "date 422d63c37f000000"},  // 4001-01-01, 63113904000 s after 2001
           {"past", "date c1e7bf48e0000000"},    // 1900-01-01
       }) {
    EXPECT_EQ(exact::render(now->objectForKey(key)), expected) << key;
  }
}

TEST_F(ForeignFilesTest, AValueThatWasReadCanAlwaysBeWrittenBack) {
  struct Case {
    const char* name;
    bool plistlibReads;  // plistlib refuses bytes that are not valid text in any form
    Bytes stored;        // the string object the domain must hold after the writes
  } cases[] = {
      {"utf16-with-nul", true, {0x62, 0x00, 0x00, 0x00, 0xE9}},
      {"date-2100-fraction", true, {}},
      {"date-1900-fraction", true, {}},
      {"latin1-bytes", false, {0x54, 'c', 'a', 'f', 0xE9}},
      {"lone-surrogate", false, {0x62, 0x00, 0xE9, 0xD8, 0x00}},
      {"xml-surrogate", false, {0x63, 0x00, 'x', 0xD8, 0x00, 0x00, 'y'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeForeign(c.name);
    std::string error;
    Ref<> before = plistcodec::decode(readBytes(domainPath()), &error);
    if (!objc::as<NSDictionary>(before.get())) {
      ADD_FAILURE() << "does not read: " << error;
      continue;
    }
    takeLog();
    if (!write(kelvane::kLockEDGE, true)) {
      ADD_FAILURE() << "the write failed: " << testing::PrintToString(takeLog());
      continue;
    }
    if (c.plistlibReads) {
      EXPECT_EQ(plistlibDifferences(c.name, kelvane::kLockEDGE), "");
    }
    // Every later write succeeds as well.
    EXPECT_TRUE(write(kelvane::kCharging, true));
    EXPECT_TRUE(takeLog().empty());
    EXPECT_FALSE(keptAside());
    expectKept(objc::as<NSDictionary>(before.get()));
    Bytes now = readBytes(domainPath());
    if (!c.stored.empty()) {
      EXPECT_NE(std::search(now.begin(), now.end(), c.stored.begin(), c.stored.end()), now.end());
    }
  }
}

TEST_F(ForeignFilesTest, WellFormedFilesAreReadAndKept) {
  RunLoop::setMainThread();
  cal::setSystemTimeZone("UTC");
  clk::useVirtual(*cal::Calendar("UTC").dateFromLocal(2026, 1, 5, 12, 0, 0));
  struct Case {
    const char* name;
    int delay;  // what the loader makes of `delayTime`
    const char* key;
    const char* value;
  } cases[] = {
      // A UID is no setting's type: it is ignored for its key, and the file is read.
      {"uid", kelvane::kDefaultDelayTime, "archived", "uid 7"},
      {"xml-bom", 30, "name", "\"Gr\\xc3\\xbc\\xc3\\x9fe\""},
      {"xml-utf16le", 30, "name", "\"Gr\\xc3\\xbc\\xc3\\x9fe \\xf0\\x9f\\x98\\x80\""},
      {"xml-utf16be", 30, "name", "\"Gr\\xc3\\xbc\\xc3\\x9fe \\xf0\\x9f\\x98\\x80\""},
      {"many-integers", 30, "delayTime", "int 30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    storeForeign(c.name);
    takeLog();
    klv::loadKelvaneSettings(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(takeLog().empty());
    klv::Flags& f = klv::flags();
    EXPECT_TRUE(klv::is(f.KLVEnabled));
    EXPECT_TRUE(klv::is(f.lockEnabledKLV));
    EXPECT_EQ(f.lockDelay.load(), c.delay);
    EXPECT_EQ(klv::Kelver::sharedInstance()->minNetworkRate(), kCTRegistrationDataRate2G);
    EXPECT_EQ(exact::render(f.settingsDict->objectForKey(c.key)), c.value);

    ASSERT_TRUE(write(kelvane::kLockEDGE, true));
    EXPECT_TRUE(takeLog().empty());
    EXPECT_FALSE(keptAside());
    EXPECT_EQ(plistlibDifferences(c.name, kelvane::kLockEDGE), "");
  }
}

TEST_F(ForeignFilesTest, PlistlibReadsWhatTheCodecWrites) {
  std::vector<Ref<>> many;
  for (int i = 0; i < 300; ++i) many.push_back(num(i));  // references of two bytes
  NSDictionary::Map common{
      {"a", NSNumber::integer128((Int128(1) << 64) - 1)},
      {"b", NSNumber::integer128(-(Int128(1) << 63))},
      {"c", NSNumber::integer128(Int128(1) << 100)},
      {"d", NSDate::distantFuture()},
      {"e", NSDate::sinceReferenceDate(707313600.123457)},
      {"h", str("Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80")},
      {"j", NSNumber::real(0.1)},
      {"k", boolean(true)},
      {"l", NSData::make(std::vector<uint8_t>(70000, 7))},  // offsets of four bytes
      {"m", NSArray::make(std::move(many))},
  };
  const std::string commonText =
      "a: 18446744073709551615\n"
      "b: -9223372036854775808\n"
      "c: 1267650600228229401496703205376\n"
      "d: datetime.datetime(4001, 1, 1, 0, 0)\n";
  const std::string moreText =
      "h: 'Gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80'\n"
      "j: 0.1\n"
      "k: True\n"
      "l: bytes(70000)\n"
      "m: list(300) 0..299\n";
  NSDictionary::Map binaryOnly = common;
  binaryOnly.emplace("f", str(std::string("a\0b", 3)));
  binaryOnly.emplace("g", str(std::string("\0\xc3\xa9", 3)));
  binaryOnly.emplace("i", PlistUID::make(7));
  binaryOnly.emplace("o", Ref<>(NSNull::null()));
  const std::string binaryText = "f: 'a\\x00b'\ng: '\\x00\xc3\xa9'\n" +
                                 moreText.substr(0, moreText.find("j:")) + "i: UID(7)\n" +
                                 moreText.substr(moreText.find("j:")) + "o: None\n";

  for (bool xml : {false, true}) {
    SCOPED_TRACE(xml ? "XML" : "binary");
    Ref<NSDictionary> value = NSDictionary::make(xml ? common : binaryOnly);
    std::string error;
    Bytes bytes =
        xml ? plistcodec::encodeXML(value, &error) : plistcodec::encodeBinary(value, &error);
    ASSERT_FALSE(bytes.empty()) << error;
    std::string file = path(xml ? "written.xml" : "written.plist");
    writeBytes(file, bytes);
    Outcome r = python("dump '" + file + "'");
    EXPECT_EQ(r.status, 0);
    // XML carries whole seconds.
    EXPECT_EQ(r.output, commonText + "e: datetime.datetime(2023, 6, 1, 12, 0" +
                            (xml ? ")\n" + moreText : ", 0, 123457)\n" + binaryText));
  }
}

}  // namespace
