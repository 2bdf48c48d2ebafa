#include "sim/springboard/json_timeline.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

namespace sim {
namespace {

using nlohmann::json;

json fieldsOf(const std::string& kind, const std::string& text, const std::optional<Why>& why) {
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
  } else if (kind == "held" && why) {
    f["occasion"] = std::string(kelvane::why::field(*why, "occasion"));
    f["reason"] = std::string(kelvane::why::field(*why, "reason"));
    if (!why->app.empty()) f["app"] = why->app;
    f["then"] = why->then;
    f["in"] = why->in;
    return f;
  }
  f["text"] = text;
  return f;
}

json reasonOf(const Why& why) {
  json r = json::object();
  r["occasion"] = std::string(kelvane::why::field(why, "occasion"));
  r["retry"] = why.retry;
  if (why.after >= 0) r["after"] = why.after;
  if (why.occasion == kelvane::why::Occasion::Schedule) {
    r["record"] = why.record;
    r["time"] = why.onTime ? "on" : "off";
  }
  if (why.kind == Why::Switch) r["switch"] = why.op;
  if (why.kind == Why::Held) {
    r["reason"] = std::string(kelvane::why::field(why, "reason"));
    if (!why.app.empty()) r["app"] = why.app;
  }
  r["text"] = why.kind == Why::Held ? reasonText(why) : occasionText(why);
  return r;
}

}  // namespace

std::string jsonLine(double time, const std::string& localTime, const std::string& kind,
                     const std::string& text, const std::optional<Why>& why) {
  json line = json::object();
  line["time"] = localTime;
  line["epoch"] = time;
  line["kind"] = kind;
  line["text"] = text;
  line["fields"] = fieldsOf(kind, text, why);
  line["reason"] = why ? reasonOf(*why) : json(nullptr);
  // Texts come from scenario files and the library: never let a bad byte stop the writer.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

JsonTimeline::~JsonTimeline() {
  if (file_) std::fclose(file_);
}

bool JsonTimeline::open(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) {
    if (error) *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  path_ = path;
  return true;
}

void JsonTimeline::write(double time, const std::string& kind, const std::string& text,
                         const std::optional<Why>& why) {
  if (!file_) return;
  const std::string zone = cal::systemTimeZone();
  if (!calendar_ || calendar_->zoneName() != zone)
    calendar_ = std::make_unique<cal::Calendar>(zone);
  std::string local = calendar_->format(time);
  if (local.size() > 10) local[10] = 'T';
  const std::string out = jsonLine(time, local, kind, text, why);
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
