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

// The limits of both readers, checked while they read, so that a list over them is refused
// before its values take much memory. A list that decodes within them is also written within
// them: a write shares equal values, so it never stores more objects than it read.
// Input bytes (a file, once read whole).
inline constexpr size_t kMaxInputBytes = 64u << 20;
// Objects: values and dictionary keys, each stored object counted once however often it is
// referenced (in XML every element is an object of its own).
inline constexpr uint64_t kMaxObjects = 1u << 21;
// Values and keys once every shared reference is expanded, and the bytes of their texts and
// data: what code walking the decoded values (a copy, a comparison) meets.
inline constexpr uint64_t kMaxExpandedObjects = 1u << 22;
inline constexpr uint64_t kMaxExpandedBytes = 256u << 20;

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
