// Suggestions for a misspelt word: the candidates nearest to it, so that a message can say
// "unknown statement "lokc" (did you mean "lock"?)".
//
// Words are compared without regard to case. A candidate is near when the word is a prefix of
// it and of no other candidate, or when few single-character edits (insert, delete, replace,
// swap two neighbours) turn one into the other: one for words of up to 4 characters, two up to
// 8, three beyond. Several candidates at the same smallest distance are all suggested.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tool {

// The edits between two words (optimal string alignment distance), case-insensitive.
size_t editDistance(std::string_view a, std::string_view b);

// The candidates nearest to `word`, in the order given; empty when none is near.
std::vector<std::string> nearest(std::string_view word, const std::vector<std::string>& candidates);

// " (did you mean "X"?)" or " (did you mean "X" or "Y"?)" for the nearest candidates, with
// each suggestion written as `prefix` + candidate; empty when none is near.
std::string didYouMean(std::string_view word, const std::vector<std::string>& candidates,
                       const std::string& prefix = "");

}  // namespace tool
