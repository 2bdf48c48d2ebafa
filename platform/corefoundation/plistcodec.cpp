// Property-list bytes <-> values: the entry points and the binary format (bplist00).
//
// The codec reads and writes every value itself: a general-purpose library hands out neither
// how a value was stored (the width of an integer, the form of a text) nor dates and integers
// beyond 64-bit fields, and a write must give back exactly what it read.
//
// Binary lists are checked first, without recursion: the bounds of every object, reference
// cycles, the nesting depth, the number of objects the file stores, and the number of objects
// and bytes the tree would hold once shared references are expanded (so that code walking
// the decoded values stays bounded).
// Only then are values built, each object once, shared wherever it is referenced.
#include "platform/corefoundation/plistcodec.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/corefoundation/plistxml.h"
#include "platform/foundation/utf8.h"

namespace plistcodec {

namespace {

// ---- Reading binary lists ----

uint64_t readBE(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

uint64_t addSat(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

class BinaryReader {
 public:
  explicit BinaryReader(const std::vector<uint8_t>& b) : b_(b) {}

  Ref<> read(std::string* error) {
    if (!readTrailer(error) || !walk(error)) return nullptr;
    built_.assign(numObjects_, nullptr);
    return build(topObject_, error);
  }

 private:
  struct Object {
    uint8_t type = 0;  // the marker's high nibble
    uint8_t info = 0;  // and its low nibble
    bool container = false;
    uint64_t dataStart = 0;  // scalars: where the value's bytes begin, and how many
    uint64_t dataCount = 0;  // (UTF-16 strings: units)
    uint64_t refsStart = 0;  // containers: where the references begin
    uint64_t refCount = 0;
    uint64_t payload = 0;  // scalars: bytes the value takes once decoded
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
  static constexpr const char* kTooManyExpanded =
      "too many objects once shared references are expanded";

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
    keyChecked_.assign(numObjects_, false);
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
    // A scalar of `size` bytes right after the marker.
    auto fixed = [&](uint64_t size) {
      if (size > end - pos) return fail(error, "value out of bounds");
      out->dataStart = pos;
      out->dataCount = size;
      out->payload = size;
      return true;
    };
    *out = Object{};
    out->type = type;
    out->info = info;
    uint64_t count = 0;
    switch (type) {
      case 0x0:  // null, false, true
        if (info != 0x0 && info != 0x8 && info != 0x9) return fail(error, "unsupported object");
        return true;
      case 0x1:  // integers of 1, 2, 4, 8 or 16 bytes
        if (info > 4) return fail(error, "bad number size");
        return fixed(uint64_t{1} << info);
      case 0x2:  // reals of 4 or 8 bytes
        if (info != 2 && info != 3) return fail(error, "bad number size");
        return fixed(uint64_t{1} << info);
      case 0x3:
        if (info != 3) return fail(error, "bad date");
        return fixed(8);
      case 0x4:
      case 0x5:
        if (!length(&count) || count > end - pos) return fail(error, "bad data or string length");
        return fixed(count);
      case 0x6:
        if (!length(&count) || count > (end - pos) / 2) return fail(error, "bad string length");
        out->dataStart = pos;
        out->dataCount = count;
        out->payload = count * 3;  // UTF-16 units become at most three UTF-8 bytes each
        return true;
      case 0x8:
        return fixed(info + 1u);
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
    if (parent.sum.objects > kMaxExpandedObjects) return fail(error, kTooManyExpanded);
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
        if (s.objects > kMaxExpandedObjects) return fail(error, kTooManyExpanded);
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
      const bool isKey = f.obj.type == 0xD && f.next < f.obj.refCount / 2;
      ++f.next;
      if (ref >= numObjects_) return fail(error, "object reference out of range");
      if (isKey && !keyChecked_[ref]) {
        keyChecked_[ref] = true;  // each key object is looked at once, however often used
        Object key;
        if (!readObject(ref, &key, error)) return false;
        if (key.type != 0x5 && key.type != 0x6) return fail(error, "a dictionary key is not text");
      }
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

  // ---- Values, once the walk has accepted the list ----

  std::string textOf(const Object& o, NSString::Storage* storage) const {
    const uint8_t* p = b_.data() + o.dataStart;
    if (o.type == 0x5) {
      std::string bytes(reinterpret_cast<const char*>(p), o.dataCount);
      // Bytes beyond ASCII in an 8-bit string are kept as they stand, whatever they mean.
      bool ascii = true;
      for (unsigned char c : bytes) ascii = ascii && c < 0x80;
      *storage = ascii ? NSString::Storage::Unicode : NSString::Storage::Bytes;
      return bytes;
    }
    std::vector<uint16_t> units(o.dataCount);
    for (uint64_t i = 0; i < o.dataCount; ++i) {
      units[i] = static_cast<uint16_t>((p[2 * i] << 8) | p[2 * i + 1]);
    }
    std::string text = utf8::fromUtf16(units);
    *storage = utf8::valid(text) ? NSString::Storage::Unicode : NSString::Storage::Utf16;
    return text;
  }

  Ref<> scalar(const Object& o) const {
    const uint8_t* p = b_.data() + o.dataStart;
    switch (o.type) {
      case 0x0:
        if (o.info == 0x0) return Ref<>(NSNull::null());
        return NSNumber::boolean(o.info == 0x9);
      case 0x1: {
        // 1, 2 and 4 bytes hold unsigned values; 8 and 16 bytes two's complement.
        UInt128 v = 0;
        for (uint64_t i = 0; i < o.dataCount; ++i) v = (v << 8) | p[i];
        if (o.dataCount == 8) return NSNumber::integer128(static_cast<int64_t>(v));
        return NSNumber::integer128(static_cast<Int128>(v));
      }
      case 0x2:
        if (o.dataCount == 4) {
          return NSNumber::real(std::bit_cast<float>(static_cast<uint32_t>(readBE(p, 4))));
        }
        return NSNumber::real(std::bit_cast<double>(readBE(p, 8)));
      case 0x3:
        return NSDate::sinceReferenceDate(std::bit_cast<double>(readBE(p, 8)));
      case 0x4:
        return NSData::make(std::vector<uint8_t>(p, p + o.dataCount));
      case 0x5:
      case 0x6: {
        NSString::Storage storage{};
        std::string text = textOf(o, &storage);
        return NSString::stored(std::move(text), storage);
      }
      case 0x8: {
        UInt128 v = 0;
        for (uint64_t i = 0; i < o.dataCount; ++i) v = (v << 8) | p[i];
        return PlistUID::make(v);
      }
      default:
        return nullptr;  // refused by readObject
    }
  }

  // The value of object `index`; the walk has checked every object below it, so this
  // recursion is no deeper than kMaxDepth and meets no cycle.
  Ref<> build(uint64_t index, std::string* error) {
    if (built_[index]) return built_[index];
    Object o;
    if (!readObject(index, &o, error)) return nullptr;
    Ref<> value;
    auto refAt = [&](uint64_t i) {
      return readBE(b_.data() + o.refsStart + i * refSize_, refSize_);
    };
    if (!o.container) {
      value = scalar(o);
    } else if (o.type == 0xD) {
      NSDictionary::Map map;
      const uint64_t n = o.refCount / 2;
      for (uint64_t i = 0; i < n; ++i) {
        Object key;
        if (!readObject(refAt(i), &key, error)) return nullptr;
        NSString::Storage form{};
        std::string text = textOf(key, &form);
        Ref<> item = build(refAt(n + i), error);
        if (!item) return nullptr;
        map.insert_or_assign(NSDictionary::Key(std::move(text), form), std::move(item));
      }
      value = NSDictionary::make(std::move(map));
    } else {
      // Sets are read as arrays.
      std::vector<Ref<>> items;
      items.reserve(o.refCount);
      for (uint64_t i = 0; i < o.refCount; ++i) {
        Ref<> item = build(refAt(i), error);
        if (!item) return nullptr;
        items.push_back(std::move(item));
      }
      value = NSArray::make(std::move(items));
    }
    built_[index] = value;
    return value;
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
  std::vector<bool> keyChecked_;
  std::vector<Ref<>> built_;
};

// ---- Writing binary lists ----

void appendBE(std::string& out, uint64_t v, size_t n) {
  for (size_t i = n; i-- > 0;) out += static_cast<char>(v >> (8 * i));
}

size_t bytesFor(uint64_t v) {
  return v < (1u << 8) ? 1 : v < (1u << 16) ? 2 : v <= 0xffffffffu ? 4 : 8;
}

// A marker with a count: in its low nibble when it fits, else in an integer after it.
void appendMarker(std::string& out, uint8_t type, uint64_t count) {
  if (count < 15) {
    out += static_cast<char>((type << 4) | count);
    return;
  }
  out += static_cast<char>((type << 4) | 0x0f);
  size_t n = bytesFor(count);
  out += static_cast<char>(0x10 | std::countr_zero(n));
  appendBE(out, count, n);
}

void appendInteger(std::string& out, Int128 v) {
  if (v >= 0 && v < (Int128(1) << 63)) {
    auto u = static_cast<uint64_t>(v);
    size_t n = bytesFor(u);
    out += static_cast<char>(0x10 | std::countr_zero(n));
    appendBE(out, u, n);
  } else if (v < 0 && v >= std::numeric_limits<int64_t>::min()) {
    out += '\x13';
    appendBE(out, static_cast<uint64_t>(static_cast<int64_t>(v)), 8);
  } else {
    // Readers take 8 bytes as signed, so everything else takes 16.
    auto u = static_cast<UInt128>(v);
    out += '\x14';
    appendBE(out, static_cast<uint64_t>(u >> 64), 8);
    appendBE(out, static_cast<uint64_t>(u), 8);
  }
}

// Text in the form `storage` says; false when the bytes do not fit that form.
bool appendText(std::string& out, const std::string& text, NSString::Storage storage) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (storage == NSString::Storage::Bytes || ascii) {
    appendMarker(out, 0x5, text.size());
    out += text;
    return true;
  }
  if (storage == NSString::Storage::Unicode ? !utf8::valid(text)
                                            : !utf8::validWithSurrogates(text)) {
    return false;
  }
  std::vector<uint16_t> units = utf8::toUtf16(text);
  appendMarker(out, 0x6, units.size());
  for (uint16_t u : units) appendBE(out, u, 2);
  return true;
}

class BinaryWriter {
 public:
  std::vector<uint8_t> write(id root, std::string* error) {
    size_t height = 0;
    if (add(root, 0, &height, error) == kFailed) return {};
    const uint64_t count = objects_.size();
    const size_t refSize = bytesFor(count - 1);
    std::string out = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.reserve(count);
    for (const Object& o : objects_) {
      offsets.push_back(out.size());
      out += o.bytes;  // a scalar whole, or a container's marker
      for (uint32_t r : o.refs) appendBE(out, r, refSize);
    }
    const uint64_t table = out.size();
    const size_t offsetSize = bytesFor(offsets.back());
    for (uint64_t off : offsets) appendBE(out, off, offsetSize);
    out.append(6, '\0');
    out += static_cast<char>(offsetSize);
    out += static_cast<char>(refSize);
    appendBE(out, count, 8);
    appendBE(out, 0, 8);  // the root is the first object
    appendBE(out, table, 8);
    return std::vector<uint8_t>(out.begin(), out.end());
  }

 private:
  static constexpr uint32_t kFailed = std::numeric_limits<uint32_t>::max();
  struct Object {
    std::string bytes;
    std::vector<uint32_t> refs;
  };

  // Equal scalars are stored once, and a container referenced twice is stored once.
  uint32_t scalar(std::string bytes) {
    auto [it, added] = scalars_.try_emplace(std::move(bytes), objects_.size());
    if (added) objects_.push_back(Object{it->first, {}});
    return it->second;
  }

  uint32_t text(const std::string& s, NSString::Storage storage, const char* what,
                std::string* error) {
    std::string bytes;
    if (!appendText(bytes, s, storage)) {
      setError(error, std::string(what) + " is not valid UTF-8");
      return kFailed;
    }
    return scalar(std::move(bytes));
  }

  // Adds `value`, found `depth` containers down, and answers its index and `*height`, the
  // containers on its longest path down.
  uint32_t add(id value, size_t depth, size_t* height, std::string* error) {
    *height = 0;
    if (!value) {
      setError(error, "nil value");
      return kFailed;
    }
    std::string bytes;
    if (auto* s = objc::as<NSString>(value)) return text(s->str(), s->storage(), "string", error);
    if (auto* n = objc::as<NSNumber>(value)) {
      switch (n->kind()) {
        case NSNumber::Kind::Boolean:
          return scalar(n->boolValue() ? "\x09" : "\x08");
        case NSNumber::Kind::Integer:
          appendInteger(bytes, n->int128Value());
          return scalar(std::move(bytes));
        case NSNumber::Kind::Real:
          bytes = "\x23";
          appendBE(bytes, std::bit_cast<uint64_t>(n->doubleValue()), 8);
          return scalar(std::move(bytes));
      }
    }
    if (auto* d = objc::as<NSDate>(value)) {
      bytes = "\x33";
      appendBE(bytes, std::bit_cast<uint64_t>(d->timeIntervalSinceReferenceDate()), 8);
      return scalar(std::move(bytes));
    }
    if (auto* data = objc::as<NSData>(value)) {
      appendMarker(bytes, 0x4, data->bytes().size());
      bytes.append(data->bytes().begin(), data->bytes().end());
      return scalar(std::move(bytes));
    }
    if (auto* u = objc::as<PlistUID>(value)) {
      const UInt128 v = u->value();
      size_t n = v >> 64 ? 16 : bytesFor(static_cast<uint64_t>(v));
      bytes += static_cast<char>(0x80 | (n - 1));
      if (n == 16) appendBE(bytes, static_cast<uint64_t>(v >> 64), 8);
      appendBE(bytes, static_cast<uint64_t>(v), n == 16 ? 8 : n);
      return scalar(std::move(bytes));
    }
    if (objc::as<NSNull>(value)) return scalar(std::string(1, '\0'));
    auto* array = objc::as<NSArray>(value);
    auto* dict = objc::as<NSDictionary>(value);
    if (!array && !dict) {
      setError(error,
               "not a property-list value: " + std::string(class_getName(object_getClass(value))));
      return kFailed;
    }
    auto deep = [&] {
      setError(error, "too deeply nested");
      return kFailed;
    };
    if (depth >= kMaxDepth) return deep();
    if (auto it = containers_.find(value); it != containers_.end()) {
      // Stored once, but as deep below this reference as below the first one.
      *height = it->second.height;
      return depth + *height > kMaxDepth ? deep() : it->second.index;
    }
    const auto index = static_cast<uint32_t>(objects_.size());
    objects_.emplace_back();
    std::vector<uint32_t> refs;
    size_t below = 0;
    auto child = [&](id item) {
      size_t h = 0;
      uint32_t r = add(item, depth + 1, &h, error);
      below = std::max(below, h);
      refs.push_back(r);
      return r != kFailed;
    };
    if (array) {
      appendMarker(bytes, 0xA, array->count());
      refs.reserve(array->count());
      for (const Ref<>& item : array->items()) {
        if (!child(item.get())) return kFailed;
      }
    } else {
      appendMarker(bytes, 0xD, dict->count());
      refs.reserve(2 * dict->count());
      for (const auto& entry : dict->entries()) {
        uint32_t r = text(entry.first, entry.first.storage, "key", error);
        if (r == kFailed) return kFailed;
        refs.push_back(r);
      }
      for (const auto& entry : dict->entries()) {
        if (!child(entry.second.get())) return kFailed;
      }
    }
    objects_[index] = Object{std::move(bytes), std::move(refs)};
    *height = below + 1;
    containers_.emplace(value, Container{index, *height});
    return index;
  }

  struct Container {
    uint32_t index;
    size_t height;
  };
  std::vector<Object> objects_;
  std::unordered_map<std::string, uint32_t> scalars_;
  std::unordered_map<id, Container> containers_;
};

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
  if (bytes.size() >= 6 && std::memcmp(bytes.data(), "bplist", 6) == 0) {
    return BinaryReader(bytes).read(error);
  }
  return xml::decode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                     error);
}

std::vector<uint8_t> encodeBinary(id value, std::string* error) {
  return BinaryWriter().write(value, error);
}

std::vector<uint8_t> encodeXML(id value, std::string* error) {
  return xml::encode(value, error);
}

std::vector<uint8_t> encodeBinary(id value) {
  return encodeBinary(value, nullptr);
}
std::vector<uint8_t> encodeXML(id value) {
  return encodeXML(value, nullptr);
}

}  // namespace plistcodec
