#include "tests/reliability/bad_data_cases.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "common/keys.h"
#include "platform/corefoundation/preferences.h"

namespace bad {
namespace {

using Bytes = std::vector<uint8_t>;
using Entries = std::vector<std::pair<std::string, Ref<>>>;

void writeFile(const std::string& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // A failed open shows here too, because writing to a failed stream leaves it failed.
  if (!out) throw std::runtime_error("cannot write " + file);
}

// A key listed twice keeps its later value, so a caller must not add a key that it wants to keep
// damaged.
Ref<NSDictionary> dictOf(const Entries& entries) {
  NSDictionary::Map m;
  for (const auto& [k, v] : entries) m[k] = v;
  return NSDictionary::make(std::move(m));
}

Ref<NSArray> arrayOf(std::vector<Ref<>> items) {
  return NSArray::make(std::move(items));
}

// A null argument leaves its key out of the record instead of storing a null.
Ref<NSDictionary> record(Ref<> on, Ref<> off, Ref<> days) {
  Entries e;
  if (on) e.emplace_back(kelvane::kOnTime, on);
  if (off) e.emplace_back(kelvane::kOffTime, off);
  if (days) e.emplace_back(kelvane::kDays, days);
  return dictOf(e);
}

Ref<NSArray> tokens(std::initializer_list<const char*> days) {
  std::vector<Ref<>> items;
  for (const char* d : days) items.push_back(str(d));
  return arrayOf(std::move(items));
}

// A case whose file is `entries`, stored in binary as the store writes it.
std::function<void(const std::string&)> binary(Entries entries) {
  // The entries are captured by value because the closure outlives the call; encoding happens each
  // time a file is made.
  return [entries](const std::string& file) {
    Bytes bytes = plistcodec::encodeBinary(dictOf(entries).get());
    // Without this check a failed encoding would be written as an empty file, which readers accept
    // as having no settings, and the row could pass without testing anything.
    if (bytes.empty()) throw std::runtime_error("cannot encode the case");
    writeFile(file, bytes);
  };
}

// The bytes reach the file unchanged, which allows contents the encoder would not produce.
std::function<void(const std::string&)> raw(Bytes bytes) {
  return [bytes](const std::string& file) { writeFile(file, bytes); };
}

Bytes bytesOf(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// `depth` arrays in binary, each holding the next, around one integer (4-byte offsets and
// references).
Bytes nestedBinary(size_t depth) {
  Bytes out = bytesOf("bplist00");
  // Appends the low n bytes of v, highest first, as the binary format wants: be(1, 4) gives 00 00
  // 00 01.
  auto be = [&out](uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  std::vector<uint64_t> offsets;
  // Object i is a one-element array whose reference is i + 1, so the last array points at the
  // integer, object number `depth`. Each array takes 5 bytes, which puts the offsets at 8, 13, 18
  // and so on.
  for (size_t i = 0; i < depth; ++i) {
    offsets.push_back(out.size());
    out.push_back(0xA1);
    be(i + 1, 4);
  }
  offsets.push_back(out.size());
  out.push_back(0x10);
  out.push_back(7);
  // For a depth of 2 the table starts at 8 + 2 * 5 + 2 = 20, right behind the integer.
  uint64_t table = out.size();
  for (uint64_t off : offsets) be(off, 4);
  // The 32-byte trailer: six zero bytes, the offset size, the reference size, then the object
  // count, the top object's number and the table's position in 8 bytes each.
  out.insert(out.end(), 6, 0);
  out.push_back(4);
  out.push_back(4);
  be(offsets.size(), 8);
  be(0, 8);
  be(table, 8);
  return out;
}

// A binary list of `count` schedule records under "programs": all but the last are one
// record object (Wednesday and Friday, 07:00 to 23:00) referenced again and again, as a
// writer that shares equal values stores them; the last is Monday 13:30 on.
Bytes manyRecords(uint32_t count) {
  // An object's index here is the number the references use, so moving one means renumbering all
  // that point to it. `count` must be at least 1, as count - 1 is unsigned.
  std::vector<Bytes> objects(16);
  // The length sits in the low four bits of the marker, so a text must stay under 15 characters:
  // "programs" gets 0x58. The leading space only reserves the marker's place.
  auto ascii = [](const std::string& s) {
    Bytes b = bytesOf(" " + s);
    b[0] = static_cast<uint8_t>(0x50 | s.size());
    return b;
  };
  // The caller's marker must state the right count: 0xD3 is a dictionary of three entries and
  // needs six references, the three keys before the three values.
  auto refs = [](uint8_t marker, std::vector<uint32_t> list) {
    Bytes b{marker};
    for (uint32_t r : list) {
      for (int i = 3; i >= 0; --i) b.push_back(static_cast<uint8_t>(r >> (8 * i)));
    }
    return b;
  };
  objects[0] = refs(0xD1, {2, 1});  // {programs = <1>}
  std::vector<uint32_t> list(count - 1, 3);
  list.push_back(10);
  objects[1] = {0xAF, 0x12};  // an array with a 4-byte count
  // 100,000 is written as 00 01 86 A0.
  for (int i = 3; i >= 0; --i) objects[1].push_back(static_cast<uint8_t>(count >> (8 * i)));
  // refs puts a marker in front; it is a dummy here and skipped in the insert below, since the
  // array already has its marker and count.
  Bytes items = refs(0, list);
  objects[1].insert(objects[1].end(), items.begin() + 1, items.end());
  objects[2] = ascii("programs");
  objects[3] = refs(0xD3, {4, 5, 6, 7, 8, 9});
  objects[4] = ascii("onTime");
  objects[5] = ascii("offTime");
  objects[6] = ascii("days");
  objects[7] = ascii("07:00");
  objects[8] = ascii("23:00");
  objects[9] = refs(0xA2, {11, 12});
  // Keys 4 and 6 only, so this record has no offTime.
  objects[10] = refs(0xD2, {4, 6, 13, 14});
  objects[11] = ascii("W");
  objects[12] = ascii("F");
  objects[13] = ascii("13:30");
  objects[14] = refs(0xA1, {15});
  objects[15] = ascii("M");
  Bytes out = bytesOf("bplist00");
  std::vector<uint32_t> offsets;
  for (const Bytes& o : objects) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    out.insert(out.end(), o.begin(), o.end());
  }
  // The offsets have the same 4-byte form as references, so refs writes them too, again with a
  // dummy marker to drop.
  Bytes table = refs(0, offsets);
  uint64_t tableOffset = out.size();
  out.insert(out.end(), table.begin() + 1, table.end());
  // Bytes 16 to 23, the top object's number, stay zero and so name objects[0].
  Bytes trailer(32, 0);
  trailer[6] = 4;  // offset size
  trailer[7] = 4;  // reference size
  // The count is an 8-byte field; its lowest byte is enough for 16 objects.
  trailer[15] = static_cast<uint8_t>(objects.size());
  for (int i = 0; i < 8; ++i) trailer[24 + i] = static_cast<uint8_t>(tableOffset >> (8 * (7 - i)));
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

// A depth of 0 gives the bare number, and each further level wraps it in one more array.
Ref<> nestedValue(int depth) {
  Ref<> v = num(1);
  for (int i = 0; i < depth; ++i) v = arrayOf({v});
  return v;
}

// lockEnabled comes before the nesting, so the result shows whether the list was accepted as a
// whole: 200 levels must turn lock handling on, while 100,000 must leave it at its default. The
// innermost array is empty.
std::string nestedXml(size_t depth) {
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>";
  s += "<key>lockEnabled</key><true/><key>deep</key>";
  for (size_t i = 0; i < depth; ++i) s += "<array>";
  for (size_t i = 0; i < depth; ++i) s += "</array>";
  return s + "</dict></plist>\n";
}

// Values of every type that no setting takes.
struct Foreign {
  const char* name;
  std::function<Ref<>()> make;
};
// Factories rather than objects, so nothing is created during static initialisation and each row
// gets a value of its own.
const Foreign kForeign[] = {
    {"an array",
     [] {
       return Ref<>(arrayOf({num(1), str("x")}));
     }},
    {"a dictionary",
     [] {
       return Ref<>(dictOf({{"x", num(1)}}));
     }},
    {"data",
     [] {
       return Ref<>(NSData::make({1, 2, 3}));
     }},
    {"a date", [] { return Ref<>(NSDate::at(0)); }},
};

}  // namespace

// Order and labels are part of the comparison, so a reader's report has to change along with them.
// The defaults begin "Enabled=1 delay=5 onlyData=0 lockEnabled=0".
std::string describe(const Expect& e) {
  return std::string("Enabled=") + (e.enabled ? "1" : "0") + " delay=" + std::to_string(e.delay) +
         " onlyData=" + (e.onlyData ? "1" : "0") + " lockEnabled=" + (e.lockEnabled ? "1" : "0") +
         " lockEDGE=" + (e.lockEDGE ? "1" : "0") + " charging=" + (e.charging ? "1" : "0") +
         " min=" + e.minRate + " max=" + e.maxRate + " schedule=" + e.schedule;
}

std::vector<Case> cases() {
  std::vector<Case> out;
  const Expect defaults;
  const Expect locking{.lockEnabled = true};  // lock handling on, so the delay shows in the hosts

  // Every setting holding a value of a type it cannot be read as: its default. Lock handling
  // is switched on beside it (unless it is the one damaged) so the delay takes effect.
  const char* settings[] = {kelvane::kEnabled,     kelvane::kDelayTime, kelvane::kOnlyData,
                            kelvane::kLockEnabled, kelvane::kLockEDGE,  kelvane::kCharging,
                            kelvane::kMinRate,     kelvane::kMaxRate,   kelvane::kPrograms};
  for (const char* key : settings) {
    for (const Foreign& f : kForeign) {
      Entries e{{key, f.make()}};
      bool own = std::string(key) == kelvane::kLockEnabled;
      if (!own) e.emplace_back(kelvane::kLockEnabled, boolean(true));
      out.push_back({.name = std::string(key) + " holds " + f.name,
                     .make = binary(e),
                     .expect = own ? defaults : locking});
    }
  }
  // Texts convert as the platform converts them.
  out.push_back({.name = "texts where numbers and booleans belong",
                 .make = binary({{kelvane::kEnabled, str("no")},
                                 {kelvane::kDelayTime, str(" 12s")},
                                 {kelvane::kLockEnabled, str("YES")},
                                 {kelvane::kCharging, str("1")},
                                 {kelvane::kMinRate, str("3")},
                                 {kelvane::kMaxRate, str("4")}}),
                 .expect = {.enabled = false,
                            .delay = 12,
                            .lockEnabled = true,
                            .charging = true,
                            .minRate = "3G",
                            .maxRate = "4G"}});

  // ---- Schedules ----
  auto programs = [](std::vector<Ref<>> records) {
    return binary({{kelvane::kPrograms, arrayOf(std::move(records))}});
  };
  out.push_back(
      {.name = "programs is a text", .make = binary({{kelvane::kPrograms, str("07:00")}})});
  out.push_back({.name = "programs is a number", .make = binary({{kelvane::kPrograms, num(3)}})});
  out.push_back({.name = "records that are not dictionaries",
                 .make = programs({str("record"), num(1), arrayOf({str("07:00"), str("M")}),
                                   NSData::make({0}), NSDate::at(0)})});
  out.push_back(
      {.name = "days that are not an array",
       .make = programs({record(str("07:00"), str("08:00"), str("M")),
                         record(str("07:00"), str("08:00"), dictOf({{"M", boolean(true)}}))}),
       .firstRecord = true});
  out.push_back({.name = "days holding values that are not texts",
                 .make = programs({record(str("07:00"), str("08:00"),
                                          arrayOf({num(2), arrayOf({str("M")}), dictOf({}),
                                                   NSDate::at(0), str("Tu"), str("Xx")}))}),
                 .expect = {.schedule = "onTime at 2026-01-06 07:00:00"},
                 .firstRecord = true});
  out.push_back(
      {.name = "times that are not texts are left out",
       .make = programs({record(num(700), str("23:00"), tokens({"M"})),
                         record(arrayOf({str("07:00")}), dictOf({}), tokens({"M", "Tu"}))}),
       .expect = {.schedule = "offTime at 2026-01-05 23:00:00"},
       .firstRecord = true});
  const Expect unchecked{.schedule = "unchecked"};
  out.push_back({.name = "times without a colon",
                 .make = programs({record(str("0700"), str(""), tokens({"M", "W"})),
                                   record(str("seven"), str(":"), tokens({"Su"}))}),
                 .expect = unchecked,
                 .firstRecord = true});
  out.push_back({.name = "times with huge numbers",
                 .make = programs({record(str("99999999999:99999999999"),
                                          str("-99999999999:-99999999999"), tokens({"M", "Sa"})),
                                   record(str("2147483647:2147483647"),
                                          str("-2147483648:-2147483648"), tokens({"Su", "Th"})),
                                   record(str("25:61"), str("-1:-1"), tokens({"Tu"}))}),
                 .expect = unchecked,
                 .firstRecord = true});
  // The last of many records decides, so every one of them is looked at.
  out.push_back({.name = "100,000 records",
                 .make = raw(manyRecords(100000)),
                 .expect = {.schedule = "onTime at 2026-01-05 13:30:00"},
                 .firstRecord = true,
                 .openSchedules = false});

  // ---- The file itself ----
  Bytes whole = plistcodec::encodeBinary(
      dictOf({{kelvane::kLockEnabled, boolean(true)}, {kelvane::kDelayTime, num(10)}}).get());
  out.push_back({.name = "an empty file", .make = raw({})});
  out.push_back({.name = "a binary list cut short",
                 .make = raw(Bytes(whole.begin(), whole.end() - 9)),
                 .unreadable = true});
  out.push_back(
      {.name = "a binary header alone", .make = raw(bytesOf("bplist00")), .unreadable = true});
  out.push_back({.name = "text that is no property list",
                 .make = raw(bytesOf("Enabled = NO;\n")),
                 .unreadable = true});
  out.push_back(
      {.name = "a top level that is an array",
       .make = raw(plistcodec::encodeBinary(arrayOf({str("Enabled"), boolean(false)}).get())),
       .unreadable = true});
  out.push_back(
      {.name = "an XML property list",
       .make = raw(bytesOf("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n<dict>\n"
                           "\t<key>lockEnabled</key>\n\t<true/>\n"
                           "\t<key>delayTime</key>\n\t<integer>10</integer>\n"
                           "\t<key>programs</key>\n\t<array>\n\t\t<dict>\n"
                           "\t\t\t<key>onTime</key>\n\t\t\t<string>07:00</string>\n"
                           "\t\t\t<key>offTime</key>\n\t\t\t<string>22:00</string>\n"
                           "\t\t\t<key>days</key>\n\t\t\t<array><string>M</string></array>\n"
                           "\t\t</dict>\n\t</array>\n</dict>\n</plist>\n")),
       .expect = {.delay = 10, .lockEnabled = true, .schedule = "offTime at 2026-01-05 22:00:00"},
       .firstRecord = true});
  out.push_back(
      {.name = "an XML list cut short",
       .make = raw(bytesOf("<?xml version=\"1.0\"?><plist><dict><key>lockEnabled</key><tr")),
       .unreadable = true});
  // Readers differ on which value of such a list they take; none is taken.
  out.push_back({.name = "an XML list holding two dictionaries",
                 .make = raw(bytesOf("<?xml version=\"1.0\"?><plist>"
                                     "<dict><key>lockEnabled</key><true/></dict>"
                                     "<dict><key>delayTime</key><integer>10</integer></dict>"
                                     "</plist>")),
                 .unreadable = true});
  out.push_back({.name = "a directory",
                 .make =
                     [](const std::string& file) {
                       std::filesystem::create_directory(file);
                       std::ofstream(file + "/inside") << "x";
                     },
                 .unreadable = true});
  out.push_back({.name = "a named pipe",
                 .make =
                     [](const std::string& file) {
                       if (::mkfifo(file.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
                     },
                 .unreadable = true});
  out.push_back({.name = "a link to itself",
                 .make =
                     [](const std::string& file) {
                       std::string name = std::filesystem::path(file).filename().string();
                       if (::symlink(name.c_str(), file.c_str()) != 0) {
                         throw std::runtime_error("symlink");
                       }
                     },
                 .unreadable = true,
                 .refusesWrites = true});
  out.push_back({.name = "a file nobody may read",
                 .make =
                     [whole](const std::string& file) {
                       writeFile(file, whole);
                       ::chmod(file.c_str(), 0);
                     },
                 .unreadable = true,
                 .dropPrivileges = true,
                 .refusesWrites = true});
  out.push_back({.name = "binary arrays nested 100,000 deep",
                 .make = raw(nestedBinary(100000)),
                 .unreadable = true});
  out.push_back({.name = "XML arrays nested 100,000 deep",
                 .make = raw(bytesOf(nestedXml(100000))),
                 .unreadable = true});
  out.push_back(
      {.name = "arrays nested 200 deep beside the settings",
       .make = binary({{"deep", nestedValue(200)}, {kelvane::kLockEnabled, boolean(true)}}),
       .expect = locking});
  out.push_back({.name = "XML arrays nested 200 deep beside the settings",
                 .make = raw(bytesOf(nestedXml(200))),
                 .expect = locking});
  out.push_back({.name = "programs nested 200 deep",
                 .make = binary({{kelvane::kPrograms, nestedValue(200)}})});
  return out;
}

// The match is a case-sensitive part of the name: "XML" picks four rows. A variable set to the
// empty string picks all rows.
bool selected(const Case& c) {
  const char* only = std::getenv("KELVANE_BAD_DATA_CASE");
  return !only || c.name.find(only) != std::string::npos;
}

void prepareRoot(const std::string& root, const Case& c) {
  std::string folder = root + "/var/mobile/Library/Preferences";
  std::filesystem::create_directories(folder);
  c.make(folder + "/" + kelvane::kDomain + ".plist");
  // Without root there is no ownership to hand over, and the file keeps the user who ran the test
  // as its owner.
  if (!c.dropPrivileges || ::geteuid() != 0) return;
  // The unprivileged reader owns the tree (so it can install and write beside the file) but
  // not the file.
  std::string file = folder + "/" + kelvane::kDomain + ".plist";
  // lchown changes a link itself rather than its target. A failure is printed but does not stop
  // the preparation.
  auto giveToNobody = [](const std::string& path) {
    if (::lchown(path.c_str(), kNobody, kNobody) != 0) std::perror(("lchown " + path).c_str());
  };
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.path() != file) giveToNobody(e.path());
  }
  // The iterator visits what lies below the root, not the root itself.
  giveToNobody(root);
}

void becomeReader(const Case& c) {
  if (!c.dropPrivileges || ::geteuid() != 0) return;
  // The group goes first, because after setuid the process no longer has the right to change it.
  if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
    // Going on as root would read the file and void the case, so the child ends at once with a
    // status of its own.
    std::perror("setuid");
    ::_exit(120);
  }
}

}  // namespace bad
