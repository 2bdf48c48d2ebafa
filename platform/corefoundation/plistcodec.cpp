// Property-list bytes <-> values, through libplist.
//
// libplist parses nested containers recursively and copies an object every time it is
// referenced, so hostile bytes are checked here first, without recursion: a size cap, the
// nesting depth, and for binary lists the number of objects and bytes the parsed tree would
// hold once shared references are expanded.
#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/corefoundation/preferences.h"

namespace plistcodec {

namespace {

constexpr size_t kMaxInputBytes = 64u << 20;
constexpr size_t kMaxDepth = 256;
constexpr uint64_t kMaxObjects = 1u << 20;
constexpr uint64_t kMaxExpandedBytes = 256u << 20;

struct PlistFree {
  void operator()(void* p) const {
    if (p) plist_free(static_cast<plist_t>(p));
  }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

void setError(std::string* error, std::string text) {
  if (error) *error = std::move(text);
}

// ---- Binary lists ----

uint64_t readBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t addSat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

class BinaryChecker {
 public:
  explicit BinaryChecker(const std::vector<uint8_t>& b) : b_(b) {}

  bool check(std::string* error) {
    if (!readTrailer(error)) return false;
    return walk(error);
  }

 private:
  struct Object {
    bool container = false;
    uint64_t refsStart = 0;  // containers: where the references begin
    uint64_t refCount = 0;
    uint64_t payload = 0;  // scalars: bytes the value takes once parsed
  };
  // What an object amounts to once every reference below it is expanded. The caps keep the
  // counts within these widths: a walk stops as soon as one is exceeded.
  struct Summary {
    uint32_t objects = 0;
    uint32_t bytes = 0;
    uint16_t height = 0;  // containers on the longest path from this object down
  };
  struct Totals {
    uint64_t objects = 0;
    uint64_t bytes = 0;
    uint32_t height = 0;
  };
  struct Frame {
    uint64_t index;
    Object obj;
    uint64_t next = 0;
    Totals sum;
  };
  enum State : uint8_t { kUnseen, kOpen, kDone };

  bool fail(std::string* error, const std::string& what) {
    setError(error, "binary property list: " + what);
    return false;
  }

  bool readTrailer(std::string* error) {
    const size_t n = b_.size();
    if (n < 8 + 1 + 1 + 32 || std::memcmp(b_.data(), "bplist00", 8) != 0) {
      return fail(error, "bad header or truncated");
    }
    const uint8_t* t = b_.data() + n - 32;
    offsetSize_ = t[6];
    refSize_ = t[7];
    numObjects_ = readBE(t + 8, 8);
    topObject_ = readBE(t + 16, 8);
    tableOffset_ = readBE(t + 24, 8);
    if (offsetSize_ < 1 || offsetSize_ > 8 || refSize_ < 1 || refSize_ > 8) {
      return fail(error, "bad offset or reference size");
    }
    if (numObjects_ == 0 || topObject_ >= numObjects_) return fail(error, "bad object count");
    if (numObjects_ > kMaxObjects) return fail(error, "too many objects");
    if (tableOffset_ < 9 || tableOffset_ >= n - 32) return fail(error, "bad offset table");
    if (numObjects_ > (n - 32 - tableOffset_) / offsetSize_) {
      return fail(error, "offset table out of bounds");
    }
    // Every reference read below is one that the file holds: a list whose references overlap
    // (several objects sharing bytes) gets no more work than its size allows.
    refBudget_ = (tableOffset_ / refSize_) + 16;
    state_.assign(numObjects_, kUnseen);
    memo_.assign(numObjects_, Summary{});
    return true;
  }

  // Reads the header of object `index`: its kind and where its contents lie.
  bool readObject(uint64_t index, Object* out, std::string* error) {
    uint64_t off = readBE(b_.data() + tableOffset_ + index * offsetSize_, offsetSize_);
    if (off < 8 || off >= tableOffset_) return fail(error, "object offset out of bounds");
    const uint64_t end = tableOffset_;
    uint8_t marker = b_[off];
    uint8_t type = marker >> 4;
    uint8_t info = marker & 0x0f;
    uint64_t pos = off + 1;
    auto length = [&](uint64_t* count) {
      if (info != 0x0f) {
        *count = info;
        return true;
      }
      if (pos >= end) return false;
      uint8_t m = b_[pos];
      if ((m >> 4) != 0x1 || (m & 0x0f) > 3) return false;
      uint64_t size = uint64_t{1} << (m & 0x0f);
      if (pos + 1 + size > end) return false;
      *count = readBE(b_.data() + pos + 1, size);
      pos += 1 + size;
      return true;
    };
    *out = Object{};
    uint64_t count = 0;
    switch (type) {
      case 0x0:  // null, false, true, fill
        return true;
      case 0x1:
      case 0x2:
        if (info > 4) return fail(error, "bad number size");
        out->payload = uint64_t{1} << info;
        return true;
      case 0x3:
        out->payload = 8;
        return true;
      case 0x4:
      case 0x5:
        if (!length(&count) || count > end - pos) return fail(error, "bad data or string length");
        out->payload = count;
        return true;
      case 0x6:
        if (!length(&count) || count > (end - pos) / 2) return fail(error, "bad string length");
        out->payload = count * 3;  // UTF-16 units become at most three UTF-8 bytes each
        return true;
      case 0x8:
        out->payload = info + 1u;
        return true;
      case 0xA:
      case 0xC:
      case 0xD: {
        if (!length(&count)) return fail(error, "bad container length");
        uint64_t refs = count;
        if (type == 0xD) {
          if (count > std::numeric_limits<uint64_t>::max() / 2) {
            return fail(error, "bad container length");
          }
          refs = count * 2;
        }
        if (refs > (end - pos) / refSize_) return fail(error, "container out of bounds");
        out->container = true;
        out->refsStart = pos;
        out->refCount = refs;
        return true;
      }
      default:
        return fail(error, "unsupported object type");
    }
  }

  bool merge(Frame& parent, const Totals& child, size_t level, std::string* error) {
    if (level + child.height > kMaxDepth) return fail(error, "too deeply nested");
    if (child.height > parent.sum.height) parent.sum.height = child.height;
    parent.sum.objects = addSat(parent.sum.objects, child.objects);
    parent.sum.bytes = addSat(parent.sum.bytes, child.bytes);
    if (parent.sum.objects > kMaxObjects) return fail(error, "too many objects");
    if (parent.sum.bytes > kMaxExpandedBytes) return fail(error, "too large once expanded");
    return true;
  }

  static Summary compact(const Totals& t) {
    return Summary{static_cast<uint32_t>(t.objects), static_cast<uint32_t>(t.bytes),
                   static_cast<uint16_t>(t.height)};
  }

  // Post-order walk with an explicit stack; each object is summarised once and its summary
  // reused wherever it is referenced again. A reference back to an object still open on the
  // stack is a cycle.
  bool walk(std::string* error) {
    Object top;
    if (!readObject(topObject_, &top, error)) return false;
    if (!top.container) return true;
    std::vector<Frame> stack;
    stack.push_back(Frame{topObject_, top, 0, Totals{}});
    state_[topObject_] = kOpen;
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.obj.refCount) {
        Totals s = f.sum;
        s.height += 1;
        s.objects += 1;
        if (s.objects > kMaxObjects) return fail(error, "too many objects");
        state_[f.index] = kDone;
        memo_[f.index] = compact(s);
        stack.pop_back();
        if (stack.empty()) break;
        if (!merge(stack.back(), s, stack.size(), error)) return false;
        continue;
      }
      if (refBudget_ == 0) return fail(error, "too many references");
      --refBudget_;
      uint64_t ref = readBE(b_.data() + f.obj.refsStart + f.next * refSize_, refSize_);
      ++f.next;
      if (ref >= numObjects_) return fail(error, "object reference out of range");
      if (state_[ref] == kOpen) return fail(error, "reference cycle");
      if (state_[ref] == kDone) {
        const Summary& m = memo_[ref];
        if (!merge(f, Totals{m.objects, m.bytes, m.height}, stack.size(), error)) return false;
        continue;
      }
      Object child;
      if (!readObject(ref, &child, error)) return false;
      if (!child.container) {
        Totals s{1, child.payload, 0};
        if (s.bytes > kMaxExpandedBytes) return fail(error, "too large once expanded");
        state_[ref] = kDone;
        memo_[ref] = compact(s);
        if (!merge(f, s, stack.size(), error)) return false;
        continue;
      }
      if (stack.size() >= kMaxDepth) return fail(error, "too deeply nested");
      state_[ref] = kOpen;
      stack.push_back(Frame{ref, child, 0, Totals{}});  // invalidates `f`
    }
    return true;
  }

  const std::vector<uint8_t>& b_;
  uint8_t offsetSize_ = 0;
  uint8_t refSize_ = 0;
  uint64_t numObjects_ = 0;
  uint64_t topObject_ = 0;
  uint64_t tableOffset_ = 0;
  uint64_t refBudget_ = 0;
  std::vector<uint8_t> state_;
  std::vector<Summary> memo_;
};

// ---- XML lists ----

bool nameIs(std::string_view text, size_t pos, size_t len, const char* want) {
  size_t n = std::strlen(want);
  if (len != n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Counts the nesting of <dict> and <array> elements in one pass. It errs on the side of
// counting: a tag it cannot read for sure (quotes inside it) counts as opening, so it never
// sees less nesting than a parser would.
bool checkXmlDepth(std::string_view t, std::string* error) {
  std::vector<char> open;  // 'd' or 'a' per open element
  size_t i = 0;
  const size_t n = t.size();
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (true) {
    i = t.find('<', i);
    if (i == std::string_view::npos) break;
    ++i;
    while (i < n && isSpace(t[i])) ++i;
    bool closing = false;
    if (i < n && t[i] == '/') {
      closing = true;
      ++i;
      while (i < n && isSpace(t[i])) ++i;
    }
    size_t nameStart = i;
    while (i < n && t[i] != '>' && t[i] != '/' && !isSpace(t[i]) && t[i] != '<') ++i;
    size_t nameLen = i - nameStart;
    char kind = nameIs(t, nameStart, nameLen, "dict")    ? 'd'
                : nameIs(t, nameStart, nameLen, "array") ? 'a'
                                                         : 0;
    if (!kind) continue;
    if (closing) {
      if (!open.empty() && open.back() == kind) open.pop_back();
      continue;
    }
    // The tag ends at the next '>', unless another tag starts first.
    size_t close = t.find_first_of("<>", i);
    bool selfClosing = false;
    if (close != std::string_view::npos && t[close] == '>') {
      std::string_view rest = t.substr(i, close - i);
      bool quoted =
          rest.find('"') != std::string_view::npos || rest.find('\'') != std::string_view::npos;
      size_t last = close;
      while (last > i && isSpace(t[last - 1])) --last;
      selfClosing = !quoted && last > i && t[last - 1] == '/';
    }
    if (selfClosing) continue;
    open.push_back(kind);
    if (open.size() > kMaxDepth) {
      setError(error, "XML property list: too deeply nested");
      return false;
    }
  }
  return true;
}

// ---- libplist nodes -> values ----

Ref<> fromNode(plist_t node, size_t depth, std::string* error) {
  if (depth > kMaxDepth + 1) {
    setError(error, "too deeply nested");
    return nullptr;
  }
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      uint8_t v = 0;
      plist_get_bool_val(node, &v);
      return NSNumber::boolean(v != 0);
    }
    case PLIST_UINT: {
      uint64_t v = 0;
      plist_get_uint_val(node, &v);
      return NSNumber::integer(static_cast<long long>(v));
    }
    case PLIST_REAL: {
      double v = 0;
      plist_get_real_val(node, &v);
      return NSNumber::real(v);
    }
    case PLIST_STRING:
    case PLIST_KEY: {
      uint64_t len = 0;
      const char* p = plist_get_string_ptr(node, &len);
      return NSString::make(p ? std::string(p, len) : std::string());
    }
    case PLIST_DATE: {
      // libplist answers whole seconds truncated toward zero and the fraction as a magnitude.
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      double since2001 = sec < 0 ? sec - usec / 1e6 : sec + usec / 1e6;
      return NSDate::at(since2001 + NSDate::kReferenceDate);
    }
    case PLIST_DATA: {
      uint64_t len = 0;
      const char* p = plist_get_data_ptr(node, &len);
      std::vector<uint8_t> bytes;
      if (p && len)
        bytes.assign(reinterpret_cast<const uint8_t*>(p),
                     reinterpret_cast<const uint8_t*>(p) + len);
      return NSData::make(std::move(bytes));
    }
    case PLIST_ARRAY: {
      std::vector<Ref<>> items;
      uint32_t count = plist_array_get_size(node);
      items.reserve(count);
      for (uint32_t i = 0; i < count; ++i) {
        Ref<> v = fromNode(plist_array_get_item(node, i), depth + 1, error);
        if (!v) return nullptr;
        items.push_back(std::move(v));
      }
      return NSArray::make(std::move(items));
    }
    case PLIST_DICT: {
      NSDictionary::Map map;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      bool ok = true;
      while (it) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        if (!val) {
          std::free(key);
          break;
        }
        Ref<> v = fromNode(val, depth + 1, error);
        if (!v) {
          ok = false;
          std::free(key);
          break;
        }
        if (key) map[key] = std::move(v);
        std::free(key);
      }
      std::free(it);
      if (!ok) return nullptr;
      return NSDictionary::make(std::move(map));
    }
    default:
      setError(error, "unsupported value type");
      return nullptr;
  }
}

// ---- values -> libplist nodes ----

plist_t toNode(id value, size_t depth, std::string* error) {
  if (depth > kMaxDepth) {
    setError(error, "too deeply nested");
    return nullptr;
  }
  if (!value) {
    setError(error, "nil value");
    return nullptr;
  }
  if (auto* s = objc::as<NSString>(value)) {
    if (s->str().find('\0') != std::string::npos) {
      setError(error, "string holds a NUL character");
      return nullptr;
    }
    return plist_new_string(s->str().c_str());
  }
  if (auto* n = objc::as<NSNumber>(value)) {
    switch (n->kind()) {
      case NSNumber::Kind::Boolean:
        return plist_new_bool(n->boolValue() ? 1 : 0);
      case NSNumber::Kind::Integer:
        return plist_new_uint(static_cast<uint64_t>(n->longLongValue()));
      case NSNumber::Kind::Real:
        return plist_new_real(n->doubleValue());
    }
  }
  if (auto* d = objc::as<NSDate>(value)) {
    double t = d->timeIntervalSinceReferenceDate();
    double whole = std::floor(t);
    if (!std::isfinite(t) || whole < std::numeric_limits<int32_t>::min() ||
        whole > std::numeric_limits<int32_t>::max()) {
      setError(error, "date out of range");
      return nullptr;
    }
    int64_t sec = static_cast<int64_t>(whole);
    int64_t usec = std::llround((t - whole) * 1e6);
    if (usec >= 1000000) {
      usec -= 1000000;
      ++sec;
      if (sec > std::numeric_limits<int32_t>::max()) {
        setError(error, "date out of range");
        return nullptr;
      }
    }
    return plist_new_date(static_cast<int32_t>(sec), static_cast<int32_t>(usec));
  }
  if (auto* data = objc::as<NSData>(value)) {
    const auto& b = data->bytes();
    return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
  }
  if (auto* a = objc::as<NSArray>(value)) {
    plist_t node = plist_new_array();
    for (const Ref<>& item : a->items()) {
      plist_t child = toNode(item.get(), depth + 1, error);
      if (!child) {
        plist_free(node);
        return nullptr;
      }
      plist_array_append_item(node, child);
    }
    return node;
  }
  if (auto* dict = objc::as<NSDictionary>(value)) {
    plist_t node = plist_new_dict();
    for (const auto& [key, item] : dict->entries()) {
      if (key.find('\0') != std::string::npos) {
        setError(error, "key holds a NUL character");
        plist_free(node);
        return nullptr;
      }
      plist_t child = toNode(item.get(), depth + 1, error);
      if (!child) {
        plist_free(node);
        return nullptr;
      }
      plist_dict_set_item(node, key.c_str(), child);
    }
    return node;
  }
  setError(error,
           "not a property-list value: " + std::string(class_getName(object_getClass(value))));
  return nullptr;
}

}  // namespace

Ref<> decode(const std::vector<uint8_t>& bytes, std::string* error) {
  if (bytes.empty()) {
    setError(error, "empty input");
    return nullptr;
  }
  if (bytes.size() > kMaxInputBytes) {
    setError(error, "input too large");
    return nullptr;
  }
  plist_t root = nullptr;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  auto size = static_cast<uint32_t>(bytes.size());
  if (bytes.size() >= 6 && std::memcmp(data, "bplist", 6) == 0) {
    BinaryChecker checker(bytes);
    if (!checker.check(error)) return nullptr;
    plist_from_bin(data, size, &root);
  } else {
    if (!checkXmlDepth(std::string_view(data, bytes.size()), error)) return nullptr;
    plist_from_xml(data, size, &root);
  }
  if (!root) {
    setError(error, "does not parse as a property list");
    return nullptr;
  }
  PlistPtr owner(root);
  return fromNode(root, 1, error);
}

std::vector<uint8_t> encodeBinary(id value, std::string* error) {
  PlistPtr node(toNode(value, 1, error));
  if (!node) return {};
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_bin(node.get(), &out, &len);
  std::vector<uint8_t> bytes;
  if (out) {
    bytes.assign(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
    plist_to_bin_free(out);
  }
  if (bytes.empty()) setError(error, "could not encode");
  return bytes;
}

std::vector<uint8_t> encodeXML(id value, std::string* error) {
  PlistPtr node(toNode(value, 1, error));
  if (!node) return {};
  char* out = nullptr;
  uint32_t len = 0;
  plist_to_xml(node.get(), &out, &len);
  std::vector<uint8_t> bytes;
  if (out) {
    bytes.assign(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
    plist_to_xml_free(out);
  }
  if (bytes.empty()) setError(error, "could not encode");
  return bytes;
}

std::vector<uint8_t> encodeBinary(id value) {
  return encodeBinary(value, nullptr);
}
std::vector<uint8_t> encodeXML(id value) {
  return encodeXML(value, nullptr);
}

}  // namespace plistcodec
