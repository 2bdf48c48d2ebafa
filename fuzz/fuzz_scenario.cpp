// Scenario text through the line parser and the checker that resolves its times.
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/foundation/calendar.h"
#include "sim/springboard/scenario.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cal::setSystemTimeZone("UTC");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  scn::Script script;
  std::vector<scn::Error> errors;
  scn::parseScript(text, script, errors);
  // The pieces on their own, as the live mode takes them line by line.
  long long seconds = 0;
  scn::parseDuration(text.substr(0, 64), seconds);
  errors.clear();
  scn::Checker live(true);
  int line = 1;
  for (size_t at = 0; at < text.size() && line <= 64; ++line) {
    size_t nl = text.find('\n', at);
    std::string_view piece = text.substr(at, nl == std::string_view::npos ? nl : nl - at);
    if (auto st = scn::parseLine(piece, line, errors)) live.check(*st, errors, 1.7e9);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return 0;
}
