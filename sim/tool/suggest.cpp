/*
 * Finds the candidates close to a misspelt word and words them as a question. didYouMean phrases
 * what nearest picks; nearest tries a unique beginning first, then editDistance within the limit
 * of allowedEdits. Comparison uses lowered copies, but the results keep the candidates' own
 * spelling.
 */
#include "sim/tool/suggest.h"

#include <algorithm>

namespace tool {
namespace {

// Changes ASCII letters only, whatever the locale.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

size_t allowedEdits(size_t length) {
  if (length <= 4) return 1;
  return length <= 8 ? 2 : 3;
}

}  // namespace

size_t editDistance(std::string_view a, std::string_view b) {
  const std::string x = lowered(a), y = lowered(b);
  // Three rows of the dynamic programme: two back for a swap of neighbours.
  std::vector<size_t> before(y.size() + 1), last(y.size() + 1), row(y.size() + 1);
  for (size_t j = 0; j <= y.size(); ++j) last[j] = j;
  for (size_t i = 1; i <= x.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
      // For "lokc" and "lock" the last two letters match crosswise, so the cell for "lo" and "lo"
      // plus one gives 1 instead of 2.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // Rotates the rows without copying; row then holds the oldest values, which the next round
    // overwrites.
    std::swap(before, last);
    std::swap(last, row);
  }
  return last[y.size()];
}

std::vector<std::string> nearest(std::string_view word,
                                 const std::vector<std::string>& candidates) {
  if (word.empty()) return {};
  const std::string w = lowered(word);
  // A beginning that only one candidate has.
  if (w.size() >= 2) {
    std::vector<std::string> starting;
    for (const std::string& c : candidates) {
      if (c.size() > w.size() && lowered(c).compare(0, w.size(), w) == 0) starting.push_back(c);
    }
    if (starting.size() == 1) return starting;
  }
  // Starts one past the limit, so candidates at that distance may be collected; the check after
  // the loop drops them.
  size_t best = allowedEdits(w.size()) + 1;
  std::vector<std::string> out;
  for (const std::string& c : candidates) {
    const size_t d = editDistance(w, c);
    // An identical candidate is skipped, but one differing only in case has distance 0 and is
    // suggested.
    if (d > best || (d == 0 && c == word)) continue;
    if (d < best) {
      best = d;
      out.clear();
    }
    out.push_back(c);
  }
  if (best > allowedEdits(w.size())) out.clear();
  return out;
}

std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates,
                       const std::string& prefix) {
  std::vector<std::string> near = nearest(word, candidates);
  if (near.empty()) return "";
  constexpr size_t kAtMost = 3;
  if (near.size() > kAtMost) near.resize(kAtMost);
  std::string out = " (did you mean ";
  for (size_t i = 0; i < near.size(); ++i) {
    if (i > 0) out += i + 1 == near.size() ? " or " : ", ";
    out += "\"" + prefix + near[i] + "\"";
  }
  return out + "?)";
}

}  // namespace tool
