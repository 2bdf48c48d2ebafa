// File helpers shared by the preferences store and the notify center: safe file names,
// private folders, files replaced atomically and printable names for log lines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cf_files {

// Whether `name` can be used as one plain file name inside a folder: not empty, not "." or
// "..", no '/', no control characters, and short enough to carry the suffixes the callers add.
bool isPlainFileName(std::string_view name);

// The name with control characters and non-printable bytes escaped (\xNN), cut to a sane
// length, for a log line.
std::string printable(std::string_view name);

// What the store and the notify center make of the folder they keep their files in. One rule
// for both, so that a poster and an observer never disagree about a folder:
//   - a real folder owned by this user is used; when its group or others have any access,
//     those bits are cleared first (the owner's own bits are left as they are);
//   - a symbolic link, anything that is not a folder, or a folder of another user is refused.
enum class Folder { Missing, Usable, Refused };
// Looks at `path` without creating anything. `error` says why it is refused.
Folder checkPrivateFolder(const std::string& path, std::string* error);
// Creates `path` and every missing folder above it with mode 0700, then applies the rule
// above to `path`. Answers false (and sets `error`) when it is refused or a component cannot
// be created or is not a folder.
bool makePrivateDirs(const std::string& path, std::string* error);

// Writes `bytes` to a temporary file of a unique name beside `path`, gives it `mode` (and
// `mtime` when set), flushes it to the disk when `flush` says so, and renames it over `path`
// (then flushes the folder too). Readers see the old file or the new one, whole, never a
// part; any number of writers may race. Answers false (and sets `error`) with `path` left as
// it was.
struct Stamp {
  bool set = false;
  struct timespec time {};
};
bool replaceFile(const std::string& path, const std::vector<uint8_t>& bytes, mode_t mode,
                 std::string* error, const Stamp& mtime = {}, bool flush = true);
// Copies `from` over `to` in the same way, keeping its mode and modification time; creates
// the folders above `to` (with the process's usual modes). An install is not flushed: after
// a power cut a copy may be short, which the next install finds by its size and replaces.
bool installCopy(const std::string& from, const std::string& to, std::string* error);
// The prefix of the temporary names replaceFile uses beside `path`, for leftover clean-up.
std::string temporaryPrefix(const std::string& path);

// The folder part of a path ("a/b/c" -> "a/b"; "c" -> ".").
std::string parentOf(const std::string& path);
// The last part of a path ("a/b/c" -> "c").
std::string baseName(const std::string& path);

}  // namespace cf_files
