// The host's state file under the device root: the user's own modes of the modem it met, and
// what the saver still owes, so that a host killed while the phone is lowered gives it back at
// its next start instead of taking the lowered modes for the user's.
#pragma once

#include <optional>
#include <string>

#include "kelvaned/mapping.h"
#include "kelvaned/registration.h"

namespace kelvaned {

inline constexpr const char* kStateFile = "/var/lib/kelvaned/state";

struct SavedState {
  std::string modem;          // the modem's DeviceIdentifier
  Modes own;                  // the modes it had when the host first met it
  bool lowered = false;       // the saver set other modes and has not given the user's back
  bool dataOff = false;       // the saver switched cellular data off
  std::string connection;     // the uuid of the gsm connection the saver deactivated
  OperatorRecords operators;  // the lowest rate that registered, where it was not the lowest
  bool operator==(const SavedState&) const = default;
};

// The text of the file, one "key value" line each; an operator record is
// "operator CODE RATE SINCE" ("operator 26201 3G 1767225600").
std::string formatState(const SavedState& s);
// Nothing for a text that is not a whole state (a missing key, a bad number): the host then
// meets the modem as new, with a log line. An operator record that cannot be read is left
// out (it is learnt again).
std::optional<SavedState> parseState(const std::string& text, std::string* problem);

// The file at a host path: missing (the first run), read whole, or there but unreadable or not
// a whole state (`problem` says why).
struct StateRead {
  enum Outcome { Missing, Read, Unreadable };
  Outcome outcome = Missing;
  SavedState state;  // when Read
  std::string problem;
};
StateRead readState(const std::string& path);
// Replaces the file atomically (a temporary file of its own, flush, rename, folder flush),
// making its folder when it is missing; false with `problem` when it could not.
bool writeState(const std::string& path, const SavedState& s, std::string* problem);

}  // namespace kelvaned
