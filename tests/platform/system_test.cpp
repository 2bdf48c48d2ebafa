/*
 * Catches what NSLog writes through a replaced log sink and checks that each call yields one whole
 * line, whatever its length.
 */
#include "platform/foundation/system.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SystemLog, NSLogFormatsLinesOfAnyLength) {
  std::vector<std::string> lines;
  sys::setLogSink([&](const std::string& line) { lines.push_back(line); });
  const std::string longText(3000, 'x');
  const std::string edge(511 - 4, 'y');  // with "n=" and two digits: 511 characters
  NSLog("n=%d %s", 7, "short");
  NSLog("%s", longText.c_str());
  NSLog("n=%d%s", 42, edge.c_str());
  // One character past the edge, 512 in all.
  NSLog("n=%d%sz", 42, edge.c_str());
  NSLog("%s", "");
  // The sink refers to a local vector, so it is replaced before that goes away.
  sys::setLogSink({});
  EXPECT_EQ(lines, (std::vector<std::string>{"n=7 short", longText, "n=42" + edge,
                                             "n=42" + edge + "z", ""}));
}

}  // namespace
