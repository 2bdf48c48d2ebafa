// The record of one run: what the phone was like over time, and why the hook library
// switched or held, for the summary, the energy estimate, the JSON timeline and the HTML
// report.
//
// The reasons are the library's own: its decision points trace them (the texts
// common/reasons.h documents and reads) and nothing here works them out again. A switch text comes
// just before the setter call it explains, on the same thread, so the record pairs each radio line
// with the last switch text its thread traced. The phone's state follows the timeline: the
// radio from the setter lines and `radio` statements, everything else from the device
// statements as they are applied.
//
// Thread rule: every member may be called from any thread; the timeline calls `line` with its
// own lock held, so lines are seen in the order they are written.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/reasons.h"
#include "platform/coretelephony/coretelephony.h"
#include "platform/foundation/calendar.h"
#include "sim/device/device.h"

namespace sim {

// "41m20s", "2d3h", "0s": whole seconds, largest unit first, as a scenario writes them.
std::string durationText(double seconds);

// One reason text of the hook library, read.
using Why = kelvane::why::Text;

// Reads a trace text of the library's reason form; nothing for any other trace.
std::optional<Why> parseWhy(std::string_view trace);
// "lock after 10 s", "Wi-Fi connection lost", "retry of unlock", "schedule 0's off time".
std::string occasionText(const Why& why);
// "call", "tethering", "marked app com.example.maps", "airplane mode", ...
std::string reasonText(const Why& why);
// The text of a `skipped` line: "lock after 10 s: charging".
std::string skippedLine(const Why& why);
// "tried again" or "forced raise" (then=turnOnDateLate).
std::string thenText(const Why& why);

// What the phone is like at one moment, as far as the record and the energy model need it.
struct PhoneState {
  ct::Rate max = ct::Rate::R4G;
  bool data = true;
  uint8_t supported = 0b111;  // bit 0: 2G, bit 1: 3G, bit 2: 4G
  bool wifiPower = true;
  bool associated = false;
  bool internet = false;
  bool locked = false;
  CallState call = CallState::None;
  bool airplane = false;
  bool tethering = false;
  bool ac = false;
  int downloads = 0;

  // Reaching the internet through Wi-Fi.
  bool onWiFi() const { return wifiPower && associated && internet; }
  // The technology the radio uses: the fastest supported rate the maximum allows (an
  // automatic maximum allows every rate); 2G when none is supported.
  ct::Rate technology() const;
  bool operator==(const PhoneState&) const = default;
};

PhoneState phoneStateOf(const Device& device);
// Applies a device statement as the timeline shows it (`event TEXT`) to `state`; statements
// that change nothing recorded here are ignored.
void applyStatement(PhoneState& state, std::string_view statement);

// A stretch of time in one state.
struct Span {
  double from = 0, to = 0;
  PhoneState state;
};

// A radio line, a held decision or an expectation, for the report.
struct Mark {
  enum Kind { Radio, Held, Skipped, Failed } kind = Radio;
  double time = 0;
  std::string text;    // the line's text
  std::string reason;  // why, in words (empty when the library named nothing)
  std::string occasion;
  double until = 0;  // held: when it is tried again
};

class RunRecord {
 public:
  // `keepSpans`: keep every span and mark (for the HTML report).
  explicit RunRecord(bool keepSpans = false);

  // Every span as it closes, in time order (the energy meters).
  void onSpan(std::function<void(const Span&)> sink);

  // Starts the record at `time` in `state` (the phone as it boots). Without it, the first
  // line or trace starts the record with the simulated device as it is then.
  void begin(double time, const PhoneState& state);

  // What the record makes of a timeline line.
  struct LineInfo {
    std::string suffix;      // to add to the line: the occasion of a radio line
    std::optional<Why> why;  // the library's reason behind the line
  };
  // A timeline line (the timeline's lock held).
  LineInfo line(double time, const std::string& kind, const std::string& text);
  // A trace text: answers the text of a `held` line to add to the timeline for a held
  // decision (counted here, whether or not the line is added); nothing for other texts.
  std::optional<std::string> trace(double time, const std::string& text);

  // Closes the last span at `time`.
  void end(double time);

  // ---- What the summary reads (after end) ----
  double start() const;
  double finish() const;
  // Seconds per radio state: maximum rate (index: ct::Rate) by data off/on.
  double secondsIn(ct::Rate max, bool data) const;
  double secondsOnWiFi() const;
  // Setter calls by occasion ("lock after 10 s" ...), in the order first seen.
  std::vector<std::pair<std::string, int>> switchesByOccasion() const;
  // Held decisions by reason, in the order first seen.
  std::vector<std::pair<std::string, int>> heldByReason() const;
  const std::vector<Span>& spans() const { return spans_; }
  const std::vector<Mark>& marks() const { return marks_; }
  // The status text the library answered since the last call, if any.
  std::optional<Why> takeStatus();

 private:
  void startIfNeeded(double time, const PhoneState* state);
  // Ends the current span at `time` (nothing when it would be empty).
  void closeSpan(double time);
  void setState(double time, const PhoneState& next);
  static void count(std::vector<std::pair<std::string, int>>& counts, const std::string& key);

  mutable std::mutex mutex_;
  bool keepSpans_;
  bool started_ = false;
  bool ended_ = false;
  double start_ = 0, spanStart_ = 0, finish_ = 0;
  PhoneState state_;
  std::function<void(const Span&)> sink_;
  double seconds_[4][2] = {};
  double onWiFi_ = 0;
  std::vector<std::pair<std::string, int>> switches_, held_;
  std::map<std::thread::id, Why> pendingSwitch_;  // the last switch text of each thread
  std::map<std::thread::id, Why> heldLine_;  // the held or skipped text a thread is about to add
  std::vector<Span> spans_;
  std::vector<Mark> marks_;
  std::optional<Why> status_;
  std::unique_ptr<cal::Calendar> calendar_;  // the device's zone, for held lines
};

}  // namespace sim
