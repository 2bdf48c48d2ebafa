// Writers killed with SIGKILL at random moments, hundreds of times, while a second writer
// keeps adding keys beside them: after every kill the domain file parses and holds the last
// write that completed or the one in flight, whole, and the second writer lost no key.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/corefoundation/preferences.h"
#include "platform/foundation/system.h"
#include "tests/reliability/child.h"
#include "tests/support/temp_dir.h"

namespace {

const std::string kDomain = "com.example.crash";
constexpr int kKills = 300;
constexpr int kSpread = 50;             // keys written together by the killed writer
constexpr size_t kBlobBytes = 8 << 10;  // makes each write take a while

// What write number `seq` of the killed writer stores: every key and the blob tell `seq`.
Ref<NSDictionary> generation(long long seq) {
  NSDictionary::Map m;
  m["seq"] = num(seq);
  for (int i = 0; i < kSpread; ++i) m["gen-" + std::to_string(i)] = num(seq);
  std::vector<uint8_t> blob(kBlobBytes);
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(seq * 31 + i);
  m["blob"] = NSData::make(std::move(blob));
  return NSDictionary::make(std::move(m));
}

// The generation the file holds, or a description of how it is not one whole generation.
std::string generationIn(const NSDictionary* d, long long* seq) {
  auto* s = objc::as<NSNumber>(d->objectForKey("seq"));
  if (!s) return "no seq";
  *seq = s->longLongValue();
  Ref<NSDictionary> want = generation(*seq);
  for (const auto& [key, value] : want->entries()) {
    if (!isEqual(d->objectForKey(key), value.get())) return "a mix: " + key + " differs";
  }
  return "";
}

void sendLine(int fd, const std::string& line) {
  std::string text = line + "\n";
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Lines a child wrote, read without waiting for more.
class Reports {
 public:
  explicit Reports(int fd) : fd_(fd) {}
  ~Reports() { ::close(fd_); }
  // Takes everything that arrives within `micros` (and what is already there).
  std::vector<std::string> take(long micros) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    for (;;) {
      long left = static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count());
      if (left < 0) left = 0;
      timespec wait{left / 1000000, (left % 1000000) * 1000};
      pollfd p{fd_, POLLIN, 0};
      int ready = ::ppoll(&p, 1, &wait, nullptr);
      if (ready > 0) {
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
          partial_.append(buf, static_cast<size_t>(n));
          continue;
        }
        if (n == 0) break;  // the writer is gone
      }
      if (left == 0) break;
    }
    return lines();
  }
  // Waits up to `micros` for the first line, and answers it with any that came with it.
  std::vector<std::string> first(long micros) {
    pollfd p{fd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
    while (partial_.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      partial_.append(buf, static_cast<size_t>(n));
    }
    return lines();
  }

 private:
  std::vector<std::string> lines() {
    std::vector<std::string> lines;
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return lines;
  }

  int fd_;
  std::string partial_;
};

struct Child {
  pid_t pid = -1;
  int reports = -1;  // read end of what the child says
};

// Forks a writer child running `body(fd)`, where fd is where it reports.
template <typename Body>
Child startChild(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Only what shows a fault is worth a line; leftover removal is routine here.
    sys::setLogSink([](const std::string& line) {
      if (line.find("removed") == std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    });
    body(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

TEST(CrashSafeWrites, AKilledWriterLeavesAWholeWriteAndAnotherWriterLosesNoKey) {
  // In memory where there is such a folder: flushing to a disk is not what is tested here.
  support::TempDir root("kelvane-crash", "/dev/shm");
  sys::setDeviceRoot(root.path());
  std::mutex logMutex;
  std::vector<std::string> log;
  sys::setLogSink([&](const std::string& line) {
    std::lock_guard lock(logMutex);
    log.push_back(line);
  });
  ASSERT_TRUE(prefs::writeDomain(kDomain, generation(0).get()));

  // The second writer: key other-N after key other-N-1, reporting each one done, until the
  // test closes its stop pipe.
  int stop[2];
  ASSERT_EQ(::pipe(stop), 0);
  Child other = startChild([&](int fd) {
    ::close(stop[1]);
    for (long long i = 0;; ++i) {
      pollfd p{stop[0], POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;  // closed: stop
      NSDictionary::Map m;
      m["other-" + std::to_string(i)] = num(i);
      if (!prefs::writeDomain(kDomain, NSDictionary::make(std::move(m)).get())) ::_exit(1);
      sendLine(fd, std::to_string(i));
    }
  });
  ::close(stop[0]);
  Reports otherReports(other.reports);
  long long otherDone = -1;

  std::mt19937 random(20260105);
  std::uniform_int_distribution<long> spread(0, 10000);
  long long inFile = 0;
  int midWrite = 0;
  long long completed = 0;
  for (int round = 0; round < kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    // A writer storing generation after generation, saying when each begins and ends.
    const long long first = inFile + 1;
    Child writer = startChild([first](int fd) {
      for (long long seq = first;; ++seq) {
        sendLine(fd, "begin " + std::to_string(seq));
        if (!prefs::writeDomain(kDomain, generation(seq).get())) ::_exit(1);
        sendLine(fd, "end " + std::to_string(seq));
      }
    });
    Reports reports(writer.reports);
    // Once it has begun its first write, let it run for a random while, then kill it
    // wherever it is.
    std::vector<std::string> seen = reports.first(10000000);
    ASSERT_FALSE(seen.empty()) << "the writer did not start";
    std::vector<std::string> more = reports.take(spread(random));
    seen.insert(seen.end(), more.begin(), more.end());
    ::kill(writer.pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer.pid, &status, 0), writer.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own";
    long long ended = inFile, begun = inFile;
    bool inside = false;
    more = reports.take(0);
    seen.insert(seen.end(), more.begin(), more.end());
    for (const std::string& line : seen) {
      long long n = std::stoll(line.substr(line.find(' ') + 1));
      inside = line.rfind("begin", 0) == 0;
      (inside ? begun : ended) = n;
    }
    midWrite += inside;
    completed += ended - inFile;
    for (const std::string& line : otherReports.take(0)) otherDone = std::stoll(line);

    Ref<NSDictionary> now = prefs::readDomain(kDomain);
    long long seq = -1;
    std::string whole = generationIn(now.get(), &seq);
    ASSERT_EQ(whole, "") << "the file is not one whole write";
    ASSERT_TRUE(seq == ended || (inside && seq == begun))
        << "holds " << seq << "; last ended " << ended << ", in flight " << (inside ? begun : -1);
    for (long long i = 0; i <= otherDone; ++i) {
      ASSERT_NE(now->objectForKey("other-" + std::to_string(i)), nullptr) << "lost other-" << i;
    }
    inFile = seq;
  }

  ::close(stop[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(other.pid, &status, 0), other.pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (const std::string& line : otherReports.take(0)) otherDone = std::stoll(line);
  EXPECT_GT(otherDone, 0) << "the second writer never ran alongside";
  EXPECT_GT(midWrite, 0) << "no kill landed inside a write";
  std::printf("%d kills, %d inside a write; %lld writes completed, %lld by the other writer\n",
              kKills, midWrite, completed, otherDone + 1);

  // A last write clears what the killed writers left; nothing was ever kept aside as damaged.
  ASSERT_TRUE(prefs::writeDomain(kDomain, generation(inFile + 1).get()));
  Ref<NSDictionary> last = prefs::readDomain(kDomain);
  long long seq = -1;
  EXPECT_EQ(generationIn(last.get(), &seq), "");
  EXPECT_EQ(seq, inFile + 1);
  for (long long i = 0; i <= otherDone; ++i) {
    EXPECT_NE(last->objectForKey("other-" + std::to_string(i)), nullptr) << "lost other-" << i;
  }
  std::vector<std::string> files;
  for (const auto& e :
       std::filesystem::directory_iterator(root.path() + "/var/mobile/Library/Preferences")) {
    files.push_back(e.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{kDomain + ".plist", kDomain + ".plist.lock"}));
  sys::setLogSink(nullptr);
  for (const std::string& line : log) {
    EXPECT_NE(line.find("removed"), std::string::npos) << "unexpected log line: " << line;
  }
}

}  // namespace
