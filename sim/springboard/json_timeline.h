// The timeline as JSON Lines, for tools: one object per line, in timeline order, then one
// summary record and (with --energy) one energy record per file:
//
//   {"file":"night.scn","time":"2026-01-05T12:00:10+01:00","epoch":1767610810.0,
//    "kind":"radio","text":"max 4G -> 2G","fields":{"setting":"max","from":"4G","to":"2G"},
//    "reason":{"occasion":"lock","after":10,"retry":false,"text":"lock after 10 s"}}
//
// "time" is the device's local time in RFC 3339 with its UTC offset, "epoch" seconds since
// 1970 (UTC); "fields" depend on the kind (radio: setting, from, to; event: command,
// statement; expect: ok, statement, found; held: occasion, reason, app, then (the retry's
// time), perform (what is performed then), in; the rest: text); "reason" is the hook
// library's reason behind the line, or null. docs/kelvane-sim-json.schema.json is the schema
// of every line; a field keeps one JSON number type (counts integers, the rest floats).
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/calendar.h"
#include "sim/springboard/record.h"

namespace sim {

struct SummaryFacts;
class RunRecord;

// The zone's offset from UTC at `time`, in seconds (east positive).
long utcOffset(const cal::Calendar& calendar, double time);
// An offset from UTC as RFC 3339 writes it: "+01:00", "-03:30".
std::string utcOffsetText(long seconds);
// `time` in local time with its offset from UTC: "2026-01-05T12:00:10+01:00".
std::string rfc3339(const cal::Calendar& calendar, double time);

// One line's JSON text (without the newline).
std::string jsonLine(const std::string& file, double time, const cal::Calendar& calendar,
                     const std::string& kind, const std::string& text,
                     const std::optional<Why>& why);
// The summary record at the end of a file: the run's times, switches and held decisions by
// their words, the expectations and the summary's lines.
std::string summaryRecord(const RunRecord& record, const SummaryFacts& facts,
                          const cal::Calendar& calendar, const std::vector<std::string>& lines);
// The energy record (with --energy; nothing when no estimate was made).
std::optional<std::string> energyRecord(const RunRecord& record, const SummaryFacts& facts,
                                        const cal::Calendar& calendar);

class JsonTimeline {
 public:
  ~JsonTimeline();
  // Opens (truncates) `path` for the lines of `file`; false with the reason.
  bool open(const std::string& path, const std::string& file, std::string* error);
  // Thread rule: called with the timeline's lock held (one writer at a time).
  void write(double time, const std::string& kind, const std::string& text,
             const std::optional<Why>& why);
  // A whole record's JSON text (the summary and energy records).
  void writeRecord(const std::string& json);
  // Flushes and closes; false with the reason when a write failed.
  bool close(std::string* error);

 private:
  std::FILE* file_ = nullptr;
  std::string path_;
  std::string name_;
  std::unique_ptr<cal::Calendar> calendar_;
  bool failed_ = false;
};

}  // namespace sim
