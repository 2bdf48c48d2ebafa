// UTF-8 text: whether bytes are well-formed, code points in and out, and the UTF-16 code
// units that binary property lists and UTF-16 files store.
//
// Text read from files is not always valid Unicode: a lone surrogate (a UTF-16 unit of a pair
// whose other half is missing) has no UTF-8 form. Such text is kept in the generalised form
// that encodes each surrogate like any other code point in three bytes (ED A0 80 for D800),
// which converts back to the same UTF-16 units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace utf8 {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF. NUL is a
// character like any other.
bool valid(std::string_view s);
// The same, with surrogates allowed (the generalised form above).
bool validWithSurrogates(std::string_view s);

// Appends the bytes of code point `cp` (a surrogate too); nothing for cp > U+10FFFF.
void append(std::string& out, uint32_t cp);

// The code point starting at `*pos` in text that `validWithSurrogates` accepts, moving `*pos`
// past it.
uint32_t next(std::string_view s, size_t* pos);

// UTF-16 units to text: pairs become one code point, lone surrogates stay as they are.
std::string fromUtf16(const std::vector<uint16_t>& units);
// Text that `validWithSurrogates` accepts to UTF-16 units (the inverse of fromUtf16).
std::vector<uint16_t> toUtf16(std::string_view s);

}  // namespace utf8
