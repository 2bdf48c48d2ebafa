/*
 * Picks colour by descriptor and environment and wraps text in it; paint itself makes no check, so
 * colourWanted has to be asked first.
 */
#include "sim/tool/colour.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace tool {

bool colourWanted(int fd) {
  if (!::isatty(fd)) return false;
  if (const char* no = std::getenv("NO_COLOR"); no && *no) return false;
  const char* term = std::getenv("TERM");
  // An unset TERM does not forbid colour, only the exact value "dumb" does.
  return !(term && std::strcmp(term, "dumb") == 0);
}

std::string paint(const std::string& text, Colour colour) {
  const char* start = "";
  switch (colour) {
    case Colour::Red:
      start = "\033[1;31m";
      break;
    case Colour::Yellow:
      start = "\033[33m";
      break;
    case Colour::Cyan:
      start = "\033[36m";
      break;
    case Colour::Bold:
      start = "\033[1m";
      break;
  }
  return start + text + "\033[0m";
}

}  // namespace tool
