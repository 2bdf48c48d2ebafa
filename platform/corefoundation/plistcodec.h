// Property-list bytes <-> values, in the binary format (bplist00) and in XML.
//
// Decoding takes every well-formed list and keeps each value exactly: integers of up to 128
// bits with their sign, dates as the seconds since 2001 that the file stores, texts with NUL
// characters, UIDs and null, and texts whose bytes are not valid Unicode in the form they were
// stored in. Encoding writes every value decoding produced back so that it decodes the same:
// a list read and written again keeps every value it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/foundation/values.h"

namespace plistcodec {

// Containers nested deeper than this are refused both ways.
inline constexpr size_t kMaxDepth = 256;

// Decodes a binary or XML property list (XML in UTF-8, with or without a byte order mark, in
// UTF-16 or in ISO-8859-1); nullptr (and `error` set) when it does not parse.
Ref<> decode(const std::vector<uint8_t>& bytes, std::string* error = nullptr);

// Encodes as a binary property list, or as XML (where dates carry whole seconds, and a UID
// goes as the dictionary keyed archives use, which reads back as a dictionary), with the
// reason in `error` when the value cannot be encoded (empty result): a value that is not a
// property-list value, a text that is not valid UTF-8 and was not read in another form,
// nesting deeper than kMaxDepth, or for XML a value it has no form for (null, bytes that are
// not text, a date that is not a number).
std::vector<uint8_t> encodeBinary(id value, std::string* error);
std::vector<uint8_t> encodeXML(id value, std::string* error);
std::vector<uint8_t> encodeBinary(id value);
std::vector<uint8_t> encodeXML(id value);

}  // namespace plistcodec
