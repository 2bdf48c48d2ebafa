#include "sim/springboard/json_timeline.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>

#include "sim/springboard/summary.h"

namespace sim {
namespace {

using nlohmann::json;

json fieldsOf(double time, const cal::Calendar& calendar, const std::string& kind,
              const std::string& text, const std::optional<Why>& why) {
  json f = json::object();
  if (kind == "radio") {
    // "max OLD -> NEW" or "data OLD -> NEW"
    const size_t sp = text.find(' '), arrow = text.find(" -> ");
    if (sp != std::string::npos && arrow != std::string::npos && arrow > sp) {
      f["setting"] = text.substr(0, sp);
      f["from"] = text.substr(sp + 1, arrow - sp - 1);
      const std::string rest = text.substr(arrow + 4);
      f["to"] = rest.substr(0, rest.find(' '));
      return f;
    }
  } else if (kind == "event") {
    f["command"] = text.substr(0, text.find(' '));
    f["statement"] = text;
    return f;
  } else if (kind == "expect") {
    const bool ok = text.rfind("ok ", 0) == 0;
    std::string rest =
        text.substr(text.find(' ') == std::string::npos ? text.size() : text.find(' ') + 1);
    f["ok"] = ok;
    if (!ok) {
      // "FAILED STATEMENT: WHAT WAS FOUND"
      const size_t colon = rest.rfind(": ");
      if (colon != std::string::npos) {
        f["found"] = rest.substr(colon + 2);
        rest = rest.substr(0, colon);
      }
    }
    f["statement"] = rest;
    return f;
  } else if (kind == "skipped" && why) {
    f["occasion"] = std::string(kelvane::why::field(*why, "occasion"));
    f["reason"] = std::string(kelvane::why::field(*why, "reason"));
    return f;
  } else if (kind == "held" && why) {
    f["occasion"] = std::string(kelvane::why::field(*why, "occasion"));
    f["reason"] = std::string(kelvane::why::field(*why, "reason"));
    if (!why->app.empty()) f["app"] = why->app;
    f["then"] = rfc3339(calendar, time + why->in);
    f["perform"] = why->then;
    f["in"] = static_cast<double>(why->in);
    return f;
  }
  f["text"] = text;
  return f;
}

json reasonOf(const Why& why) {
  json r = json::object();
  r["occasion"] = std::string(kelvane::why::field(why, "occasion"));
  r["retry"] = why.retry;
  if (why.after >= 0) r["after"] = static_cast<int64_t>(why.after);
  if (why.occasion == kelvane::why::Occasion::Schedule) {
    r["record"] = static_cast<int64_t>(why.record);
    r["time"] = why.onTime ? "on" : "off";
  }
  if (why.kind == Why::Switch) r["switch"] = why.op;
  if (why.kind == Why::Held || why.kind == Why::Skipped) {
    r["reason"] = std::string(kelvane::why::field(why, "reason"));
    if (!why.app.empty()) r["app"] = why.app;
  }
  r["text"] =
      why.kind == Why::Held || why.kind == Why::Skipped ? reasonText(why) : occasionText(why);
  return r;
}

std::string dump(const json& j) {
  // Texts come from scenario files and the library: never let a bad byte stop the writer.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json partsOf(const Energy& e) {
  return {{"total_mwh", e.totalMWh()},
          {"paging_mwh", e.pagingMj / 3600},
          {"bursts_mwh", e.burstsMj / 3600},
          {"calls_mwh", e.callsMj / 3600},
          {"downloads_mwh", e.downloadsMj / 3600},
          {"switches_mwh", e.switchesMj / 3600},
          {"bursts", e.bursts},
          {"switches", e.switches}};
}

json countsOf(const std::vector<std::pair<std::string, int>>& counts) {
  json out = json::array();
  for (const auto& [what, n] : counts) out.push_back({{"what", what}, {"count", n}});
  return out;
}

}  // namespace

long utcOffset(const cal::Calendar& calendar, double time) {
  const double whole = std::floor(time);
  const cal::DateComponents c = calendar.components(whole);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  return static_cast<long>(::timegm(&tm) - static_cast<std::time_t>(whole));
}

std::string utcOffsetText(long seconds) {
  const long a = std::labs(seconds) / 60;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", seconds < 0 ? '-' : '+', a / 60, a % 60);
  return buf;
}

std::string rfc3339(const cal::Calendar& calendar, double time) {
  const cal::DateComponents c = calendar.components(std::floor(time));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour,
                c.minute, c.second);
  return buf + utcOffsetText(utcOffset(calendar, time));
}

std::string jsonLine(const std::string& file, double time, const cal::Calendar& calendar,
                     const std::string& kind, const std::string& text,
                     const std::optional<Why>& why) {
  json line = json::object();
  line["file"] = file;
  line["time"] = rfc3339(calendar, time);
  line["epoch"] = time;
  line["kind"] = kind;
  line["text"] = text;
  line["fields"] = fieldsOf(time, calendar, kind, text, why);
  line["reason"] = why ? reasonOf(*why) : json(nullptr);
  return dump(line);
}

std::string summaryRecord(const RunRecord& record, const SummaryFacts& facts,
                          const cal::Calendar& calendar, const std::vector<std::string>& lines) {
  json r = json::object();
  r["file"] = facts.name;
  r["kind"] = "summary";
  r["time"] = rfc3339(calendar, record.finish());
  r["epoch"] = record.finish();
  r["start"] = rfc3339(calendar, record.start());
  r["seconds"] = record.finish() - record.start();
  r["saver"] = facts.saver;
  r["on_wifi_seconds"] = record.secondsOnWiFi();
  r["switches"] = countsOf(record.switchesByOccasion());
  r["held"] = countsOf(record.heldByReason());
  r["expectations"] = {{"passed", facts.passed}, {"failed", facts.failed}};
  r["disruption"] = {{"in_use_lowered_seconds", facts.disruption.inUseLoweredSeconds},
                     {"technology_changes", facts.disruption.technologyChanges},
                     {"retries", facts.disruption.retries}};
  r["lines"] = lines;
  return dump(r);
}

std::optional<std::string> energyRecord(const RunRecord& record, const SummaryFacts& facts,
                                        const cal::Calendar& calendar) {
  if (!facts.profile || !facts.with || !facts.without) return std::nullopt;
  const PowerProfile& p = *facts.profile;
  const double saving = facts.without->totalMWh() - facts.with->totalMWh();
  const SavingRange range = savingRange(facts);
  json r = json::object();
  r["file"] = facts.name;
  r["kind"] = "energy";
  r["time"] = rfc3339(calendar, record.finish());
  r["epoch"] = record.finish();
  r["profile"] = p.name;
  r["with"] = partsOf(*facts.with);
  r["without"] = partsOf(*facts.without);
  r["saving_mwh"] = saving;
  r["saving_range_mwh"] = {range.low, range.high};
  if (facts.limit) {
    const double limit = facts.without->totalMWh() - facts.limit->totalMWh();
    r["limit_saving_mwh"] = limit;
    r["share_of_limit"] = limit > 0 ? saving / limit : 0.0;
  }
  r["battery_mwh"] = p.batteryMwh;
  r["battery_share"] = p.batteryMwh > 0 ? saving / p.batteryMwh : 0.0;
  json ranges = json::array();
  for (const ProfileRange& range : p.ranges) {
    ranges.push_back({{"what", range.what},
                      {"low", range.low},
                      {"high", range.high},
                      {"unit", range.unit},
                      {"assumed", range.assumed}});
  }
  r["ranges"] = ranges;
  return dump(r);
}

JsonTimeline::~JsonTimeline() {
  if (file_) std::fclose(file_);
}

bool JsonTimeline::open(const std::string& path, const std::string& file, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  name_ = file;
  return true;
}

void JsonTimeline::write(double time, const std::string& kind, const std::string& text,
                         const std::optional<Why>& why) {
  if (!file_) return;
  const std::string zone = cal::systemTimeZone();
  if (!calendar_ || calendar_->zoneName() != zone)
    calendar_ = std::make_unique<cal::Calendar>(zone);
  writeRecord(jsonLine(name_, time, *calendar_, kind, text, why));
}

void JsonTimeline::writeRecord(const std::string& out) {
  if (!file_) return;
  if (std::fputs(out.c_str(), file_) < 0 || std::fputc('\n', file_) == EOF) failed_ = true;
}

bool JsonTimeline::close(std::string* error) {
  if (!file_) return true;
  const bool ok = std::fflush(file_) == 0 && !std::ferror(file_) && !failed_;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!(ok && closed)) {
    if (error) *error = "writing " + path_ + " failed";
    return false;
  }
  return true;
}

}  // namespace sim
