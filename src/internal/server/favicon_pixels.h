#pragma once

// The picture of the browser icon, drawn at compile time from a few shapes: a gauge over a
// whale-blue rounded square, its needle in an orange accent, and a row of swarm nodes under it.
// Each pixel is the coverage of 4 x 4 sub-samples per shape, so edges are anti-aliased and the icon
// still reads when the browser scales it down to 16 x 16.
//
// Coordinates are in pixels on a 32 x 32 canvas, x to the right and y downwards, (0, 0) being the
// top-left corner of the top-left pixel.

#include <array>
#include <cstdint>

namespace brannock::server::icon {

inline constexpr int kSize = 32;

// Straight (not premultiplied) alpha, as ICO readers expect.
struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

// Pixels in reading order: row 0 is the top row.
using Pixels = std::array<Rgba, kSize * kSize>;

namespace detail {

struct Point {
  double x, y;
};

struct Colour {
  double r, g, b;  // 0..1
};

constexpr double Clamp(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
constexpr double Dot(Point a, Point b) { return a.x * b.x + a.y * b.y; }
constexpr Point Sub(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
constexpr double Dist2(Point a, Point b) { return Dot(Sub(a, b), Sub(a, b)); }

// Layout of the drawing.
inline constexpr double kCorner = 7;       // radius of the background's corners
inline constexpr Point kHub = {16, 18.5};  // centre of the gauge
inline constexpr double kArcInner = 9.5;   // the dial's arc, a half ring above the hub
inline constexpr double kArcOuter = 13;
inline constexpr Point kNeedleDir = {0.6428, -0.7660};  // 50 degrees above the right-hand side
inline constexpr double kNeedleLength = 10.5;
inline constexpr double kNeedleHalfWidth = 1.6;
inline constexpr double kHubRadius = 2.9;
// The swarm: a row of nodes under the dial.
inline constexpr Point kNodes[] = {{9.5, 26}, {16, 26}, {22.5, 26}};
inline constexpr double kNodeRadius = 1.9;

inline constexpr Colour kWhite = {1, 1, 1};
inline constexpr Colour kOrange = {1.0, 0.62, 0.10};
inline constexpr Colour kTrack = {0.55, 0.75, 1.0};
inline constexpr Colour kBlueTop = {0.14, 0.59, 0.93};     // #2496ed
inline constexpr Colour kBlueBottom = {0.11, 0.39, 0.93};  // #1d63ed

constexpr bool InRoundedSquare(Point p) {
  const Point nearest = {Clamp(p.x, kCorner, kSize - kCorner),
                         Clamp(p.y, kCorner, kSize - kCorner)};
  return Dist2(p, nearest) <= kCorner * kCorner;
}

// The whole dial: a half ring, its ends rounded.
constexpr bool InArc(Point p) {
  const double mid = (kArcInner + kArcOuter) / 2, half = (kArcOuter - kArcInner) / 2;
  const Point left = {kHub.x - mid, kHub.y}, right = {kHub.x + mid, kHub.y};
  if (Dist2(p, left) <= half * half || Dist2(p, right) <= half * half) return true;
  const double d2 = Dist2(p, kHub);
  return p.y <= kHub.y && d2 >= kArcInner * kArcInner && d2 <= kArcOuter * kArcOuter;
}

// The part of the dial from its left end up to the needle: the reading.
constexpr bool InFilledArc(Point p) {
  if (!InArc(p)) return false;
  const Point v = Sub(p, kHub);
  // Counter-clockwise of the needle on screen (y grows downwards), or on the left end's cap.
  return kNeedleDir.x * v.y - kNeedleDir.y * v.x <= 0 || p.x < kHub.x;
}

constexpr bool InNeedle(Point p) {
  const Point tip = {kHub.x + kNeedleDir.x * kNeedleLength, kHub.y + kNeedleDir.y * kNeedleLength};
  const Point along = Sub(tip, kHub);
  const double t = Clamp(Dot(Sub(p, kHub), along) / Dot(along, along), 0, 1);
  const Point nearest = {kHub.x + t * along.x, kHub.y + t * along.y};
  return Dist2(p, nearest) <= kNeedleHalfWidth * kNeedleHalfWidth;
}

constexpr bool InHub(Point p) { return Dist2(p, kHub) <= kHubRadius * kHubRadius; }

constexpr bool InNode(Point p) {
  for (Point node : kNodes) {
    if (Dist2(p, node) <= kNodeRadius * kNodeRadius) return true;
  }
  return false;
}

// Fraction of the pixel (x, y) that `inside` covers.
template <class Shape>
constexpr double Coverage(int x, int y, Shape inside) {
  constexpr int kSub = 4;
  int hits = 0;
  for (int i = 0; i < kSub; ++i) {
    for (int j = 0; j < kSub; ++j) {
      if (inside(Point{x + (i + 0.5) / kSub, y + (j + 0.5) / kSub})) ++hits;
    }
  }
  return static_cast<double>(hits) / (kSub * kSub);
}

struct Paint {
  Colour c = {0, 0, 0};
  double a = 0;
};

// Source-over compositing in straight alpha.
constexpr Paint Over(Paint dst, Colour src, double coverage) {
  const double a = coverage + dst.a * (1 - coverage);
  if (a <= 0) return {};
  const auto mix = [&](double s, double d) {
    return (s * coverage + d * dst.a * (1 - coverage)) / a;
  };
  return {{mix(src.r, dst.c.r), mix(src.g, dst.c.g), mix(src.b, dst.c.b)}, a};
}

constexpr std::uint8_t Byte(double v) {
  return static_cast<std::uint8_t>(Clamp(v, 0, 1) * 255 + 0.5);
}

}  // namespace detail

constexpr Pixels DrawFavicon() {
  using namespace detail;
  Pixels pixels{};
  for (int y = 0; y < kSize; ++y) {
    const double t = (y + 0.5) / kSize;
    const Colour blue = {kBlueTop.r + (kBlueBottom.r - kBlueTop.r) * t,
                         kBlueTop.g + (kBlueBottom.g - kBlueTop.g) * t,
                         kBlueTop.b + (kBlueBottom.b - kBlueTop.b) * t};
    for (int x = 0; x < kSize; ++x) {
      Paint p;
      p = Over(p, blue, Coverage(x, y, InRoundedSquare));
      p = Over(p, kTrack, Coverage(x, y, InArc));
      p = Over(p, kWhite, Coverage(x, y, InFilledArc));
      p = Over(p, kOrange, Coverage(x, y, InNeedle));
      p = Over(p, kWhite, Coverage(x, y, InHub));
      p = Over(p, kWhite, Coverage(x, y, InNode));
      pixels[y * kSize + x] = {Byte(p.c.r), Byte(p.c.g), Byte(p.c.b), Byte(p.a)};
    }
  }
  return pixels;
}

}  // namespace brannock::server::icon
