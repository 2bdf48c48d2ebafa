// File helpers shared by the preferences store and the notify center: safe file names,
// private folders and printable names for log lines.
#pragma once

#include <string>
#include <string_view>

namespace cf_files {

// Whether `name` can be used as one plain file name inside a folder: not empty, not "." or
// "..", no '/', no control characters, and short enough to carry the suffixes the callers add.
bool isPlainFileName(std::string_view name);

// The name with control characters and non-printable bytes escaped (\xNN), cut to a sane
// length, for a log line.
std::string printable(std::string_view name);

// Creates `path` and every missing folder above it with mode 0700. Answers false (and sets
// `error`) when a component cannot be created or is not a folder.
bool makePrivateDirs(const std::string& path, std::string* error);

// The folder part of a path ("a/b/c" -> "a/b"; "c" -> ".").
std::string parentOf(const std::string& path);

}  // namespace cf_files
