// The timeline as JSON Lines, for tools: one object per line, in timeline order:
//
//   {"time":"2026-01-05T12:00:10","epoch":1767614410.0,"kind":"radio",
//    "text":"max 4G -> 2G","fields":{"setting":"max","from":"4G","to":"2G"},
//    "reason":{"occasion":"lock","after":10,"retry":false,"text":"lock after 10 s"}}
//
// "time" is the device's local time, "epoch" seconds since 1970 (UTC); "fields" depend on
// the kind (radio: setting, from, to; event: command, statement; expect: ok, statement,
// found; held: occasion, reason, app, then, in; the rest: text); "reason" is the hook
// library's reason behind the line, or null.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/calendar.h"
#include "sim/springboard/record.h"

namespace sim {

// One line's JSON text (without the newline).
std::string jsonLine(double time, const std::string& localTime, const std::string& kind,
                     const std::string& text, const std::optional<Why>& why);

class JsonTimeline {
 public:
  ~JsonTimeline();
  // Opens (truncates) `path`; false with the reason.
  bool open(const std::string& path, std::string* error);
  // Thread rule: called with the timeline's lock held (one writer at a time).
  void write(double time, const std::string& kind, const std::string& text,
             const std::optional<Why>& why);
  // Flushes and closes; false with the reason when a write failed.
  bool close(std::string* error);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  std::unique_ptr<cal::Calendar> calendar_;
  bool failed_ = false;
};

}  // namespace sim
