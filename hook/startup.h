// Start-up: what the library does once, when it is loaded into the host (hook/entry.cpp).
// Main thread, before the host's run loop runs.
#pragma once

namespace klv {

enum class HookGroup { preiOS7, iOS7 };

// Installs the rows of the hook table of one group, in order, filling slots().
void installHooks(HookGroup group);

// Adds the methods a host sends by name to its SpringBoard class (kelvaneGiveBack, in
// hook/hostrequests.cpp).
void installHostRequests();

// The whole start-up routine: the hook table of the running system's group, the first
// settings load, the change observer and the tethering objects (hook/tethering.h).
void startUp();

// The probe host the connectivity monitor watches.
inline constexpr const char* kProbeHost = "www.example.com";

}  // namespace klv
