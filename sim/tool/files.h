// Reading the files a tool is given: a scenario or a script, or standard input for "-".
#pragma once

#include <string>

namespace tool {

// Reads the whole file, or standard input for "-". False with `why` (the system's reason, or
// "it is a directory") when the path cannot be read as a file.
bool readFile(const std::string& path, std::string& text, std::string& why);

// Opens the file for reading as it comes (standard input for "-", not closed by the caller);
// -1 with `why` when the path cannot be read as a file.
int openFile(const std::string& path, std::string& why);

}  // namespace tool
