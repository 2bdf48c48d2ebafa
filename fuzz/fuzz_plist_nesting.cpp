// A short piece of XML repeated tens of thousands of times inside a property list: whatever
// the piece, the reader must refuse nesting beyond the limit and never recurse into it (a
// stack overflow here is the finding).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/corefoundation/plistcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 96) return -1;
  // First byte: how the piece splits into a repeated opening part and a repeated closing part.
  size_t split = 1 + data[0] % (size - 1);
  std::string open(reinterpret_cast<const char*>(data) + 1, split - 1);
  std::string close(reinterpret_cast<const char*>(data) + split, size - split);
  std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
  constexpr int kRepeat = 40000;
  for (int i = 0; i < kRepeat; ++i) text += open;
  for (int i = 0; i < kRepeat; ++i) text += close;
  text += "</plist>";
  std::vector<uint8_t> bytes(text.begin(), text.end());
  std::string error;
  Ref<> value = plistcodec::decode(bytes, &error);
  return 0;
}
