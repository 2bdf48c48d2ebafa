/*
 * Holds the process's current device and translates its call state into CoreTelephony's call list,
 * replacing the whole list on each change.
 */
#include "host/device.h"

#include <atomic>

#include "platform/coretelephony/coretelephony.h"

namespace host {
namespace {

// Atomic, so a reader on another thread sees either the old pointer or the new one.
std::atomic<Device*> gDevice{nullptr};

}  // namespace

void setDevice(Device* device) {
  gDevice.store(device);
}

void listInCallCenter(CallState call) {
  switch (call) {
    case CallState::None:
      ct::setCalls({});
      break;
    case CallState::Dialing:
      ct::setCalls({CTCallStateDialing});
      break;
    case CallState::Incoming:
      ct::setCalls({CTCallStateIncoming});
      break;
    case CallState::Active:
    case CallState::Held:
      ct::setCalls({CTCallStateConnected});
      break;
  }
}

Device* currentDevice() {
  return gDevice.load();
}

}  // namespace host
