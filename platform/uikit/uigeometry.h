// Points, sizes and rectangles of the headless views, with their type encodings.
#pragma once

#include "platform/runtime/runtime.h"

struct CGPoint {
  double x = 0;
  double y = 0;
};

struct CGRect {
  CGPoint origin;
  CGSize size;
};

inline CGRect CGRectMake(double x, double y, double width, double height) {
  return CGRect{CGPoint{x, y}, CGSize{width, height}};
}
inline CGSize CGSizeMake(double width, double height) {
  return CGSize{width, height};
}
// The default member initializers make every coordinate zero.
inline constexpr CGRect CGRectZero{};
inline constexpr CGSize CGSizeZero{};

inline bool operator==(const CGPoint& a, const CGPoint& b) {
  // Exact comparison with no tolerance: 0.1 + 0.2 differs from 0.3, and a NaN coordinate makes a
  // point unequal even to itself.
  return a.x == b.x && a.y == b.y;
}
inline bool operator==(const CGSize& a, const CGSize& b) {
  return a.width == b.width && a.height == b.height;
}
inline bool operator==(const CGRect& a, const CGRect& b) {
  return a.origin == b.origin && a.size == b.size;
}

namespace objc {
template <>
struct Encoding<CGPoint> {
  static constexpr const char* value = "{CGPoint=dd}";
};
template <>
struct Encoding<CGRect> {
  // Must list the members in declaration order, origin before size, with d for each double;
  // changing a struct means changing its encoding too.
  static constexpr const char* value = "{CGRect={CGPoint=dd}{CGSize=dd}}";
};
}  // namespace objc
