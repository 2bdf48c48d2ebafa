#include "tests/support/recording_device.h"

#include <utility>

namespace support {

void RecordingDevice::reset() {
  answers.wifiPower = true;
  answers.associated = answers.locked = answers.onAC = false;
  answers.airplane = answers.tethering = answers.myWiInstalled = false;
  answers.call = host::CallState::None;
  answers.faceTime = answers.downloads = 0;
  {
    std::lock_guard lock(answers.mutex);
    answers.apps.clear();
    answers.myWiModes.clear();
  }
  takeCalls();
}

std::vector<std::string> RecordingDevice::takeCalls() {
  std::lock_guard lock(callsMutex_);
  return std::exchange(calls_, {});
}

void RecordingDevice::note(std::string call) const {
  std::lock_guard lock(callsMutex_);
  calls_.push_back(std::move(call));
}

int RecordingDevice::faceTime() const {
  note("faceTimeAudioCallCount");
  return answers.faceTime;
}

std::vector<host::AppInfo> RecordingDevice::apps() const {
  std::lock_guard lock(answers.mutex);
  return answers.apps;
}

std::optional<int> RecordingDevice::appState(const std::string& bundleId) const {
  std::lock_guard lock(answers.mutex);
  for (const host::AppInfo& app : answers.apps) {
    if (app.bundleId == bundleId) return app.state;
  }
  return std::nullopt;
}

bool RecordingDevice::myWiMode(host::MyWiMode mode) const {
  std::lock_guard lock(answers.mutex);
  auto it = answers.myWiModes.find(mode);
  return it != answers.myWiModes.end() && it->second;
}

}  // namespace support
