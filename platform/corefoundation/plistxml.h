// The XML half of the property-list codec (plistcodec.h), and what both halves share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/values.h"

namespace plistcodec {

inline void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

namespace xml {

// Decodes an XML property list; nullptr (and `error` set) when it does not parse.
Ref<> decode(std::string_view bytes, std::string* error);
// Encodes `value` as an XML property list; empty (and `error` set) when it cannot.
std::vector<uint8_t> encode(id value, std::string* error);

}  // namespace xml
}  // namespace plistcodec
