// Several hosts on one device root at once, as real processes: simulators and settings apps
// changing the schedules together, many hosts starting together on a fresh root, a host whose
// tweak does not load, the notify folder replaced by a link, sessions that end, and saves
// that fail.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/keys.h"
#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"
#include "tests/reliability/child.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string stage() {
  const char* s = std::getenv("KELVANE_STAGE");
  return s ? s : "";
}

const std::string kTweak = "Library/MobileSubstrate/DynamicLibraries/Kelvane.dylib";

class SharedRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(stage().empty()) << "KELVANE_STAGE is not set";
    dir_ = std::make_unique<support::TempDir>("kelvane-shared");
    root_ = dir_->path() + "/root";
    sys::setDeviceRoot(root_);
    sys::setLogSink([](const std::string&) {});
  }
  void TearDown() override { sys::setLogSink(nullptr); }

  std::unique_ptr<rel::Process> sim(const std::vector<std::string>& args,
                                    const std::string& stageDir = stage()) {
    std::vector<std::string> all = {"--root", root_, "--stage", stageDir};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<rel::Process>(KELVANE_SIM, all);
  }
  std::unique_ptr<rel::Process> prefs(const std::vector<std::string>& args = {},
                                      const std::function<void()>& beforeExec = {}) {
    std::vector<std::string> all = {"--root", root_};
    all.insert(all.end(), args.begin(), args.end());
    return std::make_unique<rel::Process>(
        KELVANE_PREFS, all, std::vector<std::string>{"KELVANE_STAGE=" + stage()}, beforeExec);
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_->path() + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  // Installs and boots once, so that later runs find everything in place.
  void install() {
    auto p = sim({"-"});
    p->write("boot\n");
    ASSERT_EQ(p->finish(), 0) << p->err();
  }

  // The on times of the stored schedules, in stored order.
  static std::vector<std::string> onTimes() {
    std::vector<std::string> out;
    Ref<NSDictionary> d = prefs::readDomain(kelvane::kDomain);
    if (auto* list = objc::as<NSArray>(d->objectForKey(kelvane::kPrograms))) {
      for (const auto& r : list->items()) {
        auto* record = objc::as<NSDictionary>(r.get());
        out.push_back(record ? stringValue(record->objectForKey(kelvane::kOnTime)).value_or("-")
                             : "?");
      }
    }
    return out;
  }

  std::vector<std::string> sockets() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ + "/var/run/notify", ec)) {
      if (e.is_socket()) out.push_back(e.path().filename());
    }
    return out;
  }

  std::unique_ptr<support::TempDir> dir_;
  std::string root_;
};

// The settings app at its prompt: each command is followed by `show --full` (the page with
// every attribute of its rows) and `help`, whose text marks where the output ends.
class Prompt {
 public:
  explicit Prompt(std::unique_ptr<rel::Process> p) : p_(std::move(p)) {}
  // Runs `command` and answers the page after it.
  std::string run(const std::string& command) {
    const size_t from = p_->out().size();
    EXPECT_TRUE(p_->write(command + "\nshow --full\nhelp\n"));
    EXPECT_TRUE(p_->waitFor("(for scripts):")) << command << "\n" << p_->out() << p_->err();
    return p_->out().substr(from);
  }
  // What it said on standard error (errors, and the system log as "log LINE") since the last
  // call.
  std::string said() {
    const std::string& all = p_->err();
    std::string fresh = all.substr(std::min(saidUpTo_, all.size()));
    saidUpTo_ = all.size();
    return fresh;
  }
  rel::Process& process() { return *p_; }

 private:
  std::unique_ptr<rel::Process> p_;
  size_t saidUpTo_ = 0;
};

TEST_F(SharedRoot, SimulatorsAddingSchedulesTogetherLoseNone) {
  install();
  constexpr int kHosts = 3, kAdds = 20;
  std::vector<std::unique_ptr<rel::Process>> runs;
  std::set<std::string> expected;
  for (int h = 0; h < kHosts; ++h) {
    std::string text;
    for (int i = 0; i < kAdds; ++i) {
      char on[32];
      std::snprintf(on, sizeof on, "%02d:%02d", h, i);
      expected.insert(on);
      text += std::string("schedule add on=") + on + " off=23:00 days=M\n";
    }
    runs.push_back(sim({file("adds-" + std::to_string(h) + ".scn", text)}));
  }
  for (auto& r : runs) EXPECT_EQ(r->finish(), 0) << r->err();
  std::vector<std::string> stored = onTimes();
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), expected);
}

TEST_F(SharedRoot, APageOpenWhileAnotherProcessAddsKeepsBothSchedules) {
  install();
  Prompt page(prefs());
  EXPECT_NE(page.run("tap 3 0").find("title \"Vorrin\""), std::string::npos);
  auto other = sim({"-"});
  other->write("schedule add on=06:00 off=07:00\n");
  ASSERT_EQ(other->finish(), 0) << other->err();

  std::string shown = page.run("tap 0 0");  // the add row of a page that showed none
  EXPECT_EQ(onTimes(), (std::vector<std::string>{"06:00", "00:00"}));
  EXPECT_NE(shown.find("caption=\"Turn On Time\" value=\"06:00\""), std::string::npos) << shown;
  EXPECT_EQ(page.process().finish(), 0) << page.process().err();
}

// Two schedule pages in two processes: adds from both are kept, and a retime or a delete of a
// record that the other page changed meanwhile overwrites nothing; the page reloads and says
// so.
TEST_F(SharedRoot, TwoSchedulePagesInTwoProcessesLoseNothing) {
  install();
  ASSERT_TRUE(prefs::writeDomain(
      kelvane::kDomain,
      NSDictionary::make({{kelvane::kPrograms, NSArray::make({NSDictionary::make(
                                                   {{kelvane::kOnTime, str("00:00")},
                                                    {kelvane::kOffTime, str("01:00")}})})}})
          .get()));
  Prompt a(prefs()), b(prefs());
  a.run("tap 3 0");
  b.run("tap 3 0");

  a.run("tap 0 0");
  a.run("turn 0 7");  // on time 07:00
  a.run("done");
  EXPECT_EQ(onTimes(), std::vector<std::string>{"07:00"});

  b.run("tap 0 0");
  b.said();
  std::string shown = b.run("turn 0 9");  // b still shows 00:00
  std::string said = b.said();
  EXPECT_NE(said.find("log Kelvane: schedule 1 was changed elsewhere; nothing was written"),
            std::string::npos)
      << said;
  EXPECT_NE(shown.find("value=\"07:00\""), std::string::npos) << "b shows what is stored";
  EXPECT_EQ(onTimes(), std::vector<std::string>{"07:00"});
  b.run("tap 0 0");
  b.run("turn 0 9");  // now from what is stored
  b.run("done");
  EXPECT_EQ(onTimes(), std::vector<std::string>{"09:00"});

  a.run("button");  // Edit
  a.said();
  a.run("delete 0 0");  // a still shows 07:00
  said = a.said();
  EXPECT_NE(said.find("changed elsewhere"), std::string::npos) << said;
  EXPECT_EQ(onTimes(), std::vector<std::string>{"09:00"});

  a.run("tap 1 0");
  b.run("tap 1 0");
  EXPECT_EQ(onTimes(), (std::vector<std::string>{"09:00", "00:00", "00:00"}));
  EXPECT_EQ(a.process().finish(), 0) << a.process().err();
  EXPECT_EQ(b.process().finish(), 0) << b.process().err();
}

// Simulators and settings apps started together on a fresh root all install, all run with
// the hook library, and no file is ever seen half-written under its final name.
TEST_F(SharedRoot, HostsStartingTogetherOnAFreshRootAllSucceed) {
  constexpr int kRounds = 5, kEach = 6;
  const std::string scenario = file("lock.scn",
                                    "prefs lockEnabled=true\nboot\nlock\n+6s\n"
                                    "expect radio max=2G data=off\n");
  const std::string script = file("title.prefs", "expect title Kelvane+LTE\n");
  const auto tweakSize = fs::file_size(stage() + "/" + kTweak);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    root_ = dir_->path() + "/root-" + std::to_string(round);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, looks{0};
    std::thread watcher([&] {
      const std::string tweak = root_ + "/" + kTweak;
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        std::error_code ec;
        auto size = fs::file_size(tweak, ec);
        if (ec) continue;
        ++looks;
        if (size != tweakSize) ++torn;
      }
    });
    std::vector<std::unique_ptr<rel::Process>> hosts;
    for (int i = 0; i < kEach; ++i) {
      hosts.push_back(sim({scenario}));
      hosts.push_back(prefs({"--script", script}));
    }
    for (auto& h : hosts) EXPECT_EQ(h->finish(), 0) << h->out() << h->err();
    done = true;
    watcher.join();
    EXPECT_EQ(torn.load(), 0) << "of " << looks.load() << " looks";
  }
}

TEST_F(SharedRoot, ASimulatorWhoseTweakDoesNotLoadSaysSoAndFails) {
  // A stage whose hook library was cut short, as a copy still being written would be.
  const std::string broken = dir_->path() + "/stage";
  fs::copy(stage(), broken, fs::copy_options::recursive);
  fs::resize_file(broken + "/" + kTweak, 100);
  auto run = sim({file("boot.scn", "boot\nexpect radio max=4G\n")}, broken);
  EXPECT_EQ(run->finish(), 2);
  EXPECT_NE(run->err().find("error: cannot load /" + kTweak), std::string::npos) << run->err();
  EXPECT_EQ(run->out().find("expect ok"), std::string::npos) << "nothing runs without it";
}

TEST_F(SharedRoot, ALiveSessionThatEndsCleanlyTakesItsSocketAway) {
  install();
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "end of input");
    auto live = sim({"--live", "-"});
    live->write("boot\n");
    ASSERT_TRUE(live->waitFor("event boot")) << live->err();
    EXPECT_EQ(sockets().size(), 1u);
    if (bySignal) live->signal(SIGTERM);
    EXPECT_EQ(live->finish(), 0) << live->err();
    EXPECT_EQ(sockets(), std::vector<std::string>{});
  }
}

TEST_F(SharedRoot, ANotifyFolderThatIsALinkIsRefusedAndTheSimulatorSaysSo) {
  install();
  const std::string elsewhere = dir_->path() + "/elsewhere";
  fs::create_directories(elsewhere);
  fs::remove_all(root_ + "/var/run/notify");
  fs::create_directory_symlink(elsewhere, root_ + "/var/run/notify");
  auto run = sim({file("boot.scn", "boot\n")});
  EXPECT_EQ(run->finish(), 0);
  EXPECT_NE(run->err().find("does not hear settings changes"), std::string::npos) << run->err();
  EXPECT_NE(run->err().find("symbolic link"), std::string::npos) << run->err();
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "nothing is bound through the link";
}

// A save that fails is an error of the settings app, said on standard error, and the page
// shows what is stored.
TEST_F(SharedRoot, AFailedSaveIsAnErrorAndThePageShowsWhatIsStored) {
  install();
  // Any write is bigger than the limit below.
  ASSERT_TRUE(prefs::writeDomain(
      kelvane::kDomain,
      NSDictionary::make({{"padding", NSData::make(std::vector<uint8_t>(4096, 7))}}).get()));
  const std::string lock =
      root_ + "/var/mobile/Library/Preferences/" + std::string(kelvane::kDomain) + ".plist.lock";
  struct Case {
    const char* name;
    std::function<void()> prepare;     // in the test, before the app starts
    std::function<void()> beforeExec;  // in the app's process
    const char* why;
  };
  const Case cases[] = {
      {"a full disk", [] {},
       [] {
         ::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
         rlimit limit{1024, 1024};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "File too large"},
      {"a lock that cannot be opened", [&] { fs::create_directory(lock); }, [] {},
       "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(lock);
    c.prepare();
    Prompt app(prefs({}, c.beforeExec));
    std::string shown = app.run("toggle 0 0");
    EXPECT_NE(shown.find("caption=\"Enabled\" switch=on"), std::string::npos) << shown;
    app.run("tap 3 0");
    shown = app.run("tap 0 0");
    EXPECT_EQ(shown.find("Turn On Time"), std::string::npos) << shown;
    EXPECT_EQ(app.process().finish(), 0);
    EXPECT_NE(app.process().err().find("error: the change was not saved: "), std::string::npos)
        << app.process().err();
    EXPECT_NE(app.process().err().find(c.why), std::string::npos) << app.process().err();

    auto script =
        prefs({"--script", file("toggle.prefs", "toggle 0 0\nexpect title x\n")}, c.beforeExec);
    EXPECT_EQ(script->finish(), 2);
    EXPECT_NE(script->err().find("toggle.prefs:1: error: the change was not saved"),
              std::string::npos)
        << script->err();
    fs::remove_all(lock);
  }
  Ref<NSDictionary> d = prefs::readDomain(kelvane::kDomain);
  EXPECT_EQ(d->count(), 1u) << "only the padding";
}

}  // namespace
