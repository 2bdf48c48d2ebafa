// Device roots: the folder that stands for the phone's filesystem, filled from the build's
// stage (everything the package installs on the phone).
#pragma once

#include <string>

#include "host/stage.h"  // the stage a root is filled from, the per-user root

namespace host {

// A new empty folder under $TMPDIR (or /tmp); empty on failure.
std::string makeTemporaryRoot();
// Copies the stage's files into the root: those missing there, of another size, or older than
// the stage's. Each file is written under a temporary name of its own and renamed into place,
// so a process using the old one keeps it, no file is ever seen half-written, and hosts that
// start together on one root all succeed. Answers false (with `error`) when the stage cannot
// be read or a file not copied.
bool installStage(const std::string& stage, const std::string& root, std::string* error);
void removeTree(const std::string& root);

}  // namespace host
