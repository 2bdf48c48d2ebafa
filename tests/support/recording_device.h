// A host::Device for tests: it answers from a record of answers the test sets, and notes every
// call the host surface hands it that acts on the phone (the lock messages, the messages
// SpringBoard's own implementations ran, the FaceTime count query), in order, for the test to
// assert on. Setting the lock state through it only notes the call: the test says when the
// phone is locked. Any thread may use it.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/device.h"

namespace support {

class RecordingDevice final : public host::Device {
 public:
  struct Answers {
    std::atomic<bool> wifiPower{true}, associated{false}, locked{false}, onAC{false};
    std::atomic<bool> airplane{false}, tethering{false}, myWiInstalled{false};
    std::atomic<host::CallState> call{host::CallState::None};
    std::atomic<int> faceTime{0}, downloads{0};
    mutable std::mutex mutex;  // guards the two below
    std::vector<host::AppInfo> apps;
    std::map<host::MyWiMode, bool> myWiModes;  // a mode left out is off
  };

  Answers answers;

  // Every answer back to its default, the notes emptied.
  void reset();
  // The calls noted since the last take, in order: "lock", "unlock", "_setLockState:N",
  // "faceTimeAudioCallCount", and the selectors of ranMessage.
  std::vector<std::string> takeCalls();

  bool wifiPower() const override { return answers.wifiPower; }
  bool associated() const override { return answers.associated; }
  bool airplane() const override { return answers.airplane; }
  bool tethering() const override { return answers.tethering; }
  void setTethering(bool on) override { answers.tethering = on; }
  bool onAC() const override { return answers.onAC; }
  host::CallState call() const override { return answers.call; }
  int downloads() const override { return answers.downloads; }
  int faceTime() const override;
  std::vector<host::AppInfo> apps() const override;
  std::optional<int> appState(const std::string& bundleId) const override;
  bool myWiInstalled() const override { return answers.myWiInstalled; }
  bool myWiMode(host::MyWiMode mode) const override;
  bool locked() const override { return answers.locked; }
  void setLocked(bool locked) override { note(locked ? "lock" : "unlock"); }
  void setLockState(int state) override { note("_setLockState:" + std::to_string(state)); }
  void ranMessage(const char* selector) override { note(selector); }

 private:
  void note(std::string call) const;

  mutable std::mutex callsMutex_;
  mutable std::vector<std::string> calls_;
};

}  // namespace support
