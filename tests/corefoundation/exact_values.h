// A rendering of property-list values that tells apart everything a file can: the kind of
// each value, integers to the last bit, reals and dates by their bits, texts byte for byte
// with the form they were stored in, dictionary keys too. Two values are stored alike when their
// renderings are.
#pragma once

#include <bit>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/foundation/values.h"

namespace exact {

inline std::string hexBits(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<uint64_t>(v)));
  return buf;
}

inline std::string bytes(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// A text in the form it is stored in: "text", bytes:"text" or utf16:"text".
inline std::string text(const std::string& s, NSString::Storage storage) {
  const char* form = storage == NSString::Storage::Unicode ? ""
                     : storage == NSString::Storage::Bytes ? "bytes:"
                                                           : "utf16:";
  return std::string(form) + "\"" + bytes(s) + "\"";
}

inline std::string render(id v) {
  if (!v) return "(nothing)";
  if (auto* s = objc::as<NSString>(v)) return text(s->str(), s->storage());
  if (auto* n = objc::as<NSNumber>(v)) {
    switch (n->kind()) {
      case NSNumber::Kind::Boolean:
        return n->boolValue() ? "true" : "false";
      case NSNumber::Kind::Integer:
        return "int " + decimalText(n->int128Value());
      case NSNumber::Kind::Real:
        return "real " + hexBits(n->doubleValue());
    }
  }
  if (auto* d = objc::as<NSDate>(v)) return "date " + hexBits(d->timeIntervalSinceReferenceDate());
  if (auto* d = objc::as<NSData>(v)) {
    return "data \"" + bytes(std::string(d->bytes().begin(), d->bytes().end())) + "\"";
  }
  if (auto* u = objc::as<PlistUID>(v)) return "uid " + decimalText(static_cast<Int128>(u->value()));
  if (objc::as<NSNull>(v)) return "null";
  if (auto* a = objc::as<NSArray>(v)) {
    std::string out = "[";
    for (size_t i = 0; i < a->count(); ++i) out += (i ? ", " : "") + render(a->objectAtIndex(i));
    return out + "]";
  }
  if (auto* d = objc::as<NSDictionary>(v)) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, item] : d->entries()) {
      out += (first ? "" : ", ") + text(k, k.storage) + ": " + render(item.get());
      first = false;
    }
    return out + "}";
  }
  return describe(v);
}

}  // namespace exact
