#include "host/device.h"

#include <atomic>

namespace host {
namespace {

std::atomic<Device*> gDevice{nullptr};

}  // namespace

void setDevice(Device* device) {
  gDevice.store(device);
}

Device* currentDevice() {
  return gDevice.load();
}

}  // namespace host
