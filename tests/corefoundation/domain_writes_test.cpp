// Writes of a domain as transactions: several processes changing one value lose no change, a
// writer stopped while it holds the lock delays the others only for a while, damaged files
// kept aside do not pile up without end, the folder is made private or refused, and every
// failed write reaches the hosts' failure sink.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/corefoundation/preferences.h"
#include "tests/corefoundation/test_root.h"

namespace {

const std::string kDomain = "com.example.writes";

class DomainWritesTest : public DeviceRootTest {
 protected:
  void TearDown() override {
    prefs::setFailureSink(nullptr);
    prefs::setLockTimeoutForTesting(5);
    DeviceRootTest::TearDown();
  }
  std::string folder() { return path("var/mobile/Library/Preferences"); }
  std::string domainPath() { return folder() + "/" + kDomain + ".plist"; }
  static bool write(const std::string& key, Ref<> value) {
    return prefs::writeDomain(kDomain, NSDictionary::make({{key, value}}).get());
  }
  static long counter() { return intValue(prefs::readDomain(kDomain)->objectForKey("counter")); }
  // The names in the preferences folder, sorted.
  std::vector<std::string> files() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder())) {
      out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Read, change and write are one step: processes adding one to a stored number each time lose
// none of their additions, however their writes interleave.
TEST_F(DomainWritesTest, ProcessesChangingOneValueTogetherLoseNoChange) {
  constexpr int kProcesses = 4, kEach = 25;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        prefs::Update u = prefs::updateDomain(kDomain, [](NSMutableDictionary* d) {
          d->setObject(num(intValue(d->objectForKey("counter")) + 1).get(), "counter");
          return true;
        });
        failed += u != prefs::Update::Written;
      }
      ::_exit(failed);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(counter(), kProcesses * kEach);

  // A change that declines writes nothing: the file is the same file.
  struct stat before {
  }, after{};
  ASSERT_EQ(::stat(domainPath().c_str(), &before), 0);
  EXPECT_EQ(prefs::updateDomain(kDomain,
                                [](NSMutableDictionary* d) {
                                  d->setObject(num(0).get(), "counter");
                                  return false;
                                }),
            prefs::Update::Unchanged);
  ASSERT_EQ(::stat(domainPath().c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(counter(), kProcesses * kEach);
  EXPECT_TRUE(takeLog().empty());
}

// A writer that stops while it holds the lock makes the others' writes fail after a bounded
// wait, with a message that says so, instead of blocking them for good; nothing is lost.
TEST_F(DomainWritesTest, ALockHeldTooLongFailsTheWriteAndNothingIsLost) {
  ASSERT_TRUE(write("counter", num(1)));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    int fd = ::open((domainPath() + ".lock").c_str(), O_RDWR);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
    ssize_t n = ::write(ready[1], "x", 1);
    (void)n;
    ::raise(SIGSTOP);  // a stopped writer
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::vector<std::string> heard;
  prefs::setFailureSink([&](const std::string& why) { heard.push_back(why); });
  prefs::setLockTimeoutForTesting(0.2);
  takeLog();
  EXPECT_FALSE(write("counter", num(2)));
  const std::string why = "cannot write " + kDomain +
                          ".plist: another writer has held its lock for 0.2 s; nothing was "
                          "written (try again)";
  EXPECT_EQ(heard, std::vector<std::string>{why});
  EXPECT_EQ(takeLog(), std::vector<std::string>{"CFPreferences: " + why});
  EXPECT_EQ(counter(), 1);

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  EXPECT_TRUE(write("counter", num(2)));
  EXPECT_EQ(counter(), 2);
}

// Copies of damaged files kept aside: the first one for good (often the user's real
// settings), and the newest nine after it; the writes go on however many there were.
TEST_F(DomainWritesTest, DamagedFilesKeepTheFirstCopyAndTheNewestNine) {
  auto damage = [&](int n) {
    writeBytes(domainPath(), {'d', 'a', 'm', 'a', 'g', 'e', static_cast<uint8_t>('a' + n)});
  };
  auto copy = [&](const std::string& suffix) { return readBytes(domainPath() + suffix); };
  for (int n = 0; n < 15; ++n) {
    damage(n);
    ASSERT_TRUE(write("k", num(n))) << n;
  }
  std::vector<std::string> expected = {kDomain + ".plist", kDomain + ".plist.corrupt"};
  for (int n = 6; n <= 14; ++n) expected.push_back(kDomain + ".plist.corrupt." + std::to_string(n));
  expected.push_back(kDomain + ".plist.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files(), expected);
  EXPECT_EQ(copy(".corrupt"), (std::vector<uint8_t>{'d', 'a', 'm', 'a', 'g', 'e', 'a'}));
  EXPECT_EQ(copy(".corrupt.14"), (std::vector<uint8_t>{'d', 'a', 'm', 'a', 'g', 'e', 'o'}));
  EXPECT_EQ(intValue(prefs::readDomain(kDomain)->objectForKey("k")), 14);

  // A folder that already holds a hundred copies, as earlier versions left it, is no end.
  for (int n = 15; n <= 100; ++n) writeBytes(domainPath() + ".corrupt." + std::to_string(n), {'x'});
  damage(20);
  EXPECT_TRUE(write("k", num(100)));
  EXPECT_EQ(files().size(), 12u);
  EXPECT_EQ(copy(".corrupt.101"), (std::vector<uint8_t>{'d', 'a', 'm', 'a', 'g', 'e', 'u'}));
  EXPECT_FALSE(std::filesystem::exists(domainPath() + ".corrupt.92"));
  EXPECT_TRUE(std::filesystem::exists(domainPath() + ".corrupt.93"));
}

// The preferences folder: one of ours is made private (what its owner may do is left alone);
// anything else is refused and said, and nothing is written through it.
TEST_F(DomainWritesTest, TheFolderIsMadePrivateOrRefused) {
  const std::string elsewhere = path("elsewhere");
  const struct {
    const char* name;
    std::function<void()> make;
    unsigned mode;        // afterwards, when used
    const char* refused;  // why, when refused
    bool needsRoot = false;
  } cases[] = {
      {"open to everybody", [&] { ::chmod(folder().c_str(), 0777); }, 0700, nullptr},
      {"readable by others", [&] { ::chmod(folder().c_str(), 0755); }, 0700, nullptr},
      {"private already", [&] { ::chmod(folder().c_str(), 0700); }, 0700, nullptr},
      {"a link to a folder",
       [&] {
         std::filesystem::remove_all(folder());
         std::filesystem::create_directories(elsewhere);
         std::filesystem::create_directory_symlink(elsewhere, folder());
       },
       0, "is a symbolic link, not a folder"},
      {"of another user", [&] { ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0); }, 0,
       "belongs to another user (uid 65534)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can make one
    std::filesystem::create_directories(folder());
    c.make();
    std::vector<std::string> heard;
    prefs::setFailureSink([&](const std::string& why) { heard.push_back(why); });
    takeLog();
    bool written = write("k", num(1));
    if (!c.refused) {
      EXPECT_TRUE(written);
      EXPECT_EQ(mode(folder()), c.mode);
      EXPECT_TRUE(heard.empty());
    } else {
      EXPECT_FALSE(written);
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_NE(heard[0].find(c.refused), std::string::npos) << heard[0];
      EXPECT_EQ(takeLog(), std::vector<std::string>{"CFPreferences: " + heard[0]});
      EXPECT_FALSE(std::filesystem::exists(elsewhere) && !std::filesystem::is_empty(elsewhere));
    }
    std::filesystem::remove_all(path("var"));
    std::filesystem::remove_all(elsewhere);
  }
}

// Every write that fails tells the failure sink why, in the words of its log line, and
// leaves the file as it was.
TEST_F(DomainWritesTest, EveryFailedWriteReachesTheFailureSink) {
  ASSERT_TRUE(write("kept", NSData::make(std::vector<uint8_t>(2048, 1))));
  const std::vector<uint8_t> before = readBytes(domainPath());
  const struct {
    const char* name;
    std::function<bool()> attempt;  // in a child process
    const char* why;
  } cases[] = {
      {"a lock that cannot be opened",
       [&] {
         std::filesystem::remove(domainPath() + ".lock");
         std::filesystem::create_directory(domainPath() + ".lock");
         bool ok = write("k", num(1));
         std::filesystem::remove(domainPath() + ".lock");
         return ok;
       },
       "cannot lock"},
      {"a full disk",
       [&] {
         ::signal(SIGXFSZ, SIG_IGN);
         rlimit limit{1024, 1024};
         ::setrlimit(RLIMIT_FSIZE, &limit);
         return write("k", num(1));
       },
       "File too large"},
      {"a value that is no property-list value",
       [&] { return write("k", Ref<>::adopt(class_createInstance(NSObjectClass()))); },
       "cannot encode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string heard, logged;
      prefs::setFailureSink([&](const std::string& why) { heard += why; });
      sys::setLogSink([&](const std::string& line) { logged += line; });
      bool ok = c.attempt();
      std::string report = (ok ? "written|" : "failed|") + heard + "|" + logged;
      ssize_t n = ::write(out[1], report.data(), report.size());
      ::_exit(n == static_cast<ssize_t>(report.size()) ? 0 : 1);
    }
    ::close(out[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
    ::close(out[0]);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
    const size_t bar = report.find('|', 7);
    ASSERT_NE(bar, std::string::npos) << report;
    const std::string heard = report.substr(7, bar - 7);
    EXPECT_EQ(report.substr(0, 7), "failed|");
    EXPECT_NE(heard.find(c.why), std::string::npos) << report;
    EXPECT_EQ(report.substr(bar + 1), "CFPreferences: " + heard);
    EXPECT_EQ(readBytes(domainPath()), before);
  }
}

}  // namespace
