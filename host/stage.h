// Where every host finds the phone by default: the stage, the folder that holds the phone's
// files of this build or installation (the hook library with its filter, the settings bundle
// and its entry, the tethering pane's bundle), which the hosts copy into a device root; and
// the device root they share.
#pragma once

#include <string>

namespace host {

// $KELVANE_STAGE when it is set; else the stage beside the running program: the installed
// stage (PREFIX/LIBDIR/kelvane/stage for PREFIX/bin/PROGRAM) or, for a program in a build
// tree's bin/, the build tree's stage/. When neither folder exists it answers the installed
// one, so that the error about it names the place where the stage belongs.
std::string defaultStage();

// The per-user device root shared by the hosts: $KELVANE_ROOT, else
// $XDG_DATA_HOME/kelvane/device (~/.local/share/kelvane/device).
std::string defaultUserRoot();

}  // namespace host
