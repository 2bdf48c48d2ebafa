// The hook library's unit tests run on the SpringBoard host surface (host/surface.h) over a
// recording device, whose answers the tests set and whose noted calls they assert on.
#pragma once

#include <string>
#include <vector>

#include "host/surface.h"
#include "tests/support/recording_device.h"

using Answers = support::RecordingDevice::Answers;

// The answers of the one recording device: the phone the tests set up.
Answers& phone();
// Registers the surface's classes once per process, on a private device root, with the
// recording device in place; `systemVersion` picks the classes as the host does. An empty
// version registers the classes of every system (both lock controllers, the app switcher),
// for tests that look up each system's in turn.
void registerHost(const std::string& systemVersion = "");
// Every answer back to its default, MyWi removed and the notes emptied.
void resetHost();
id awayController();
id deviceLockController();
id wiFiManager();
id springBoard();  // created on first use with [[SpringBoard alloc] init]
// The calls the device noted since the last take.
std::vector<std::string> takeReceived();
// MyWi's files on the device root and the device's answer together.
void installMyWi(bool installed);
