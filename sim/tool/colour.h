// Colour in the tools' output: only on a terminal, never when NO_COLOR is set to a non-empty
// value (the no-color.org convention) or the terminal is "dumb".
#pragma once

#include <string>

namespace tool {

enum class Colour { Red, Yellow, Cyan, Bold };

// Whether output written to `fd` may be coloured.
bool colourWanted(int fd);

// `text` in the colour, with the escape sequences of ANSI terminals.
std::string paint(const std::string& text, Colour colour);

}  // namespace tool
