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
// Values once shared references are expanded (libplist copies each one): room for 150,000
// schedule records of seven days, while a crafted file stays a few hundred MiB of nodes.
constexpr uint64_t kMaxObjects = 1u << 21;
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
    uint8_t type = 0;  // the marker's high nibble
    bool container = false;
    uint64_t dataStart = 0;  // strings: where the characters begin, and how many there are
    uint64_t dataCount = 0;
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
    *out = Object{};
    out->type = type;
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
        out->dataStart = pos;
        out->dataCount = count;
        return true;
      case 0x6:
        if (!length(&count) || count > (end - pos) / 2) return fail(error, "bad string length");
        out->payload = count * 3;  // UTF-16 units become at most three UTF-8 bytes each
        out->dataStart = pos;
        out->dataCount = count;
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

  // Whether string object `o` holds a NUL character. libplist cannot hand out such a
  // dictionary key (it asserts that a key is as long as its C string), so those are refused.
  bool holdsNul(const Object& o) const {
    const uint8_t* p = b_.data() + o.dataStart;
    if (o.type == 0x5) return std::memchr(p, 0, o.dataCount) != nullptr;
    for (uint64_t i = 0; i < o.dataCount; ++i) {
      if (p[2 * i] == 0 && p[2 * i + 1] == 0) return true;
    }
    return false;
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
      const bool isKey = f.obj.type == 0xD && f.next < f.obj.refCount / 2;
      ++f.next;
      if (ref >= numObjects_) return fail(error, "object reference out of range");
      if (isKey && !keyChecked_[ref]) {
        keyChecked_[ref] = true;  // each key object is looked at once, however often used
        Object key;
        if (!readObject(ref, &key, error)) return false;
        if ((key.type == 0x5 || key.type == 0x6) && holdsNul(key)) {
          return fail(error, "a dictionary key holds a NUL character");
        }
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
};

// ---- XML lists ----

// Whether the text at `pos` starts with `want`, letters compared without case.
bool startsWithName(std::string_view t, size_t pos, std::string_view want) {
  if (t.size() - pos < want.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    char c = t[pos + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// Counts the nesting of <dict> and <array> elements in one pass, and never counts less than a
// parser could reach, whatever it makes of malformed text:
// - every tag whose name starts with "array" or "dict", in any case, opens a container unless
//   it plainly ends with "/>", wherever it stands: also inside comments, processing
//   instructions, CDATA sections, declarations and the text of scalar elements;
// - a container is only closed by an exact "</array>" or "</dict>" (blanks allowed before
//   the '>') that stands in markup and matches the innermost open one.
// So a closing tag hidden where a parser would not see it (in a comment, say) never lowers
// the count. A NUL byte, which XML cannot hold and which would cut a tag name short for a
// parser working on C strings, is refused outright.
class XmlDepthChecker {
 public:
  explicit XmlDepthChecker(std::string_view t) : t_(t) {}

  bool check(std::string* error) {
    if (t_.find('\0') != std::string_view::npos) {
      setError(error, "XML property list: holds a NUL byte");
      return false;
    }
    size_t i = 0;
    const size_t n = t_.size();
    std::string_view textEnd;  // the closing tag that ends the scalar element we are in
    while ((i = t_.find('<', i)) != std::string_view::npos) {
      // Comments, processing instructions, CDATA sections and declarations: skipped to their
      // end, counting only the containers they seem to open.
      std::string_view terminator;
      if (t_.compare(i, 4, "<!--") == 0) {
        terminator = "-->";
      } else if (t_.compare(i, 2, "<?") == 0) {
        terminator = "?>";
      } else if (t_.compare(i, 9, "<![CDATA[") == 0) {
        terminator = "]]>";
      } else if (t_.compare(i, 2, "<!") == 0) {
        // A declaration with an internal subset runs to the end as far as we know.
        size_t gt = t_.find('>', i);
        size_t bracket = t_.find('[', i);
        terminator = bracket != std::string_view::npos && bracket < gt ? std::string_view()
                                                                       : std::string_view(">");
        if (terminator.empty()) {
          if (!countOpens(i + 2, n, error)) return false;
          break;
        }
      }
      if (!terminator.empty()) {
        size_t end = t_.find(terminator, i + 2);
        size_t stop = end == std::string_view::npos ? n : end;
        if (!countOpens(i + 1, stop, error)) return false;
        if (end == std::string_view::npos) break;
        i = end + terminator.size();
        continue;
      }
      if (i + 1 < n && t_[i + 1] == '/') {
        size_t nameStart = i + 2;
        if (!textEnd.empty()) {
          if (t_.compare(nameStart, textEnd.size(), textEnd) == 0) textEnd = {};
        } else {
          closeTag(nameStart);
        }
        i = nameStart;
        continue;
      }
      if (!openTag(i + 1, &textEnd, error)) return false;
      ++i;
    }
    return true;
  }

 private:
  static bool isBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

  bool push(char kind, std::string* error) {
    open_.push_back(kind);
    if (open_.size() > kMaxDepth) {
      setError(error, "XML property list: too deeply nested");
      return false;
    }
    return true;
  }

  // The container kind a tag whose name starts at `pos` opens ('a', 'd'), else 0.
  char containerAt(size_t pos) const {
    while (pos < t_.size() && isBlank(t_[pos])) ++pos;
    if (startsWithName(t_, pos, "array")) return 'a';
    if (startsWithName(t_, pos, "dict")) return 'd';
    return 0;
  }

  // Whether the tag starting at `pos` plainly closes itself: its first '>' comes before any
  // quote or other '<' and right after a '/'.
  bool selfClosing(size_t pos) const {
    size_t close = t_.find_first_of("<>\"'", pos);
    if (close == std::string_view::npos || t_[close] != '>') return false;
    size_t last = close;
    while (last > pos && isBlank(t_[last - 1])) --last;
    return last > pos && t_[last - 1] == '/';
  }

  // An opening tag whose name starts at `pos` (just after '<').
  bool openTag(size_t pos, std::string_view* textEnd, std::string* error) {
    if (char kind = containerAt(pos)) {
      if (selfClosing(pos)) return true;
      return push(kind, error);
    }
    if (!textEnd->empty() || selfClosing(pos)) return true;
    // The text of a scalar element runs to its own closing tag.
    for (std::string_view name : {"string", "key", "data", "date", "integer", "real"}) {
      size_t after = pos + name.size();
      if (t_.compare(pos, name.size(), name) == 0 && after < t_.size() &&
          (t_[after] == '>' || isBlank(t_[after]))) {
        *textEnd = name;
        break;
      }
    }
    return true;
  }

  // A closing tag in markup whose name starts at `pos` (just after "</").
  void closeTag(size_t pos) {
    for (auto [name, kind] : {std::pair<std::string_view, char>{"array", 'a'}, {"dict", 'd'}}) {
      if (t_.compare(pos, name.size(), name) != 0) continue;
      size_t j = pos + name.size();
      while (j < t_.size() && isBlank(t_[j])) ++j;
      if (j < t_.size() && t_[j] == '>' && !open_.empty() && open_.back() == kind) {
        open_.pop_back();
      }
      return;
    }
  }

  // Counts every container that seems to open between `from` and `to`.
  bool countOpens(size_t from, size_t to, std::string* error) {
    for (size_t i = from; (i = t_.find('<', i)) != std::string_view::npos && i < to; ++i) {
      if (i + 1 < to && t_[i + 1] == '/') continue;
      if (char kind = containerAt(i + 1)) {
        if (!selfClosing(i + 1) && !push(kind, error)) return false;
      }
    }
    return true;
  }

  std::string_view t_;
  std::vector<char> open_;  // 'd' or 'a' per open element
};

bool checkXmlDepth(std::string_view t, std::string* error) {
  return XmlDepthChecker(t).check(error);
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
      // Walked with an iterator: fetching items by index costs a walk from the first item
      // each time for lists parsed from bytes, which makes long arrays quadratic.
      std::vector<Ref<>> items;
      items.reserve(plist_array_get_size(node));
      plist_array_iter it = nullptr;
      plist_array_new_iter(node, &it);
      bool ok = true;
      while (it) {
        plist_t item = nullptr;
        plist_array_next_item(node, it, &item);
        if (!item) break;
        Ref<> v = fromNode(item, depth + 1, error);
        if (!v) {
          ok = false;
          break;
        }
        items.push_back(std::move(v));
      }
      std::free(it);
      if (!ok) return nullptr;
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

// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
// libplist writes other bytes as a list that nothing reads back.
bool validUtf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (len == 0 || c > 0xF4 || (len == 2 && c < 0xC2) || i + len > n) return false;
    uint32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

// Why a text cannot be stored, or nullptr when it can.
const char* badText(const std::string& text) {
  if (text.find('\0') != std::string::npos) return "holds a NUL character";
  if (!validUtf8(text)) return "is not valid UTF-8";
  return nullptr;
}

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
    if (const char* why = badText(s->str())) {
      setError(error, std::string("string ") + why);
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
      if (const char* why = badText(key)) {
        setError(error, std::string("key ") + why);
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
