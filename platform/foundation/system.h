// Process services of the simulated phone: the device root that absolute device paths map
// into, the system log, the debug trace sink, file existence and loading bundles.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace sys {

// The folder that stands for the phone's filesystem. Hosts set it before loading anything.
void setDeviceRoot(std::string root);
const std::string& deviceRoot();
// Maps an absolute device path ("/var/mobile/...") into the device root. Paths that are not
// absolute, or that contain a ".." component, map to nothing (empty string).
std::string devicePath(std::string_view absolutePath);

// The system log (NSLog). Without a sink, lines go to standard error.
void setLogSink(std::function<void(const std::string&)> sink);
void log(const std::string& line);

// Debug traces of the deliverables: discarded unless a sink is installed.
void setTraceSink(std::function<void(const std::string&)> sink);
bool traceEnabled();
void trace(const std::string& text);

}  // namespace sys

// printf-style NSLog into the system log.
void NSLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// NSFileManager defaultManager fileExistsAtPath: for a device path.
bool fileExistsAtPath(std::string_view devicePath);
// dlopen of a device path; nullptr when it cannot be loaded (the reason goes to the trace).
void* dlopenDevice(std::string_view devicePath, int mode);
