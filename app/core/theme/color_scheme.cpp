/*
 * Turns a seed colour into a scheme by way of CIE L*C*h. `LchOf` takes the seed from sRGB through
 * linear light, XYZ and Lab to a lightness, a chroma and a hue; `Rgb` goes the same way back and
 * reports whether the result fits sRGB. `ToneOf` builds on `Rgb` and gives up chroma, but not hue
 * or tone, until the colour fits. `SchemeFromSeed` measures the seed once, then asks `ToneOf` for
 * each role. Nothing is kept between calls.
 */
#include "app/core/theme/color_scheme.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace app::core::theme {

namespace {

// D65 white.
constexpr double kXn = 0.95047, kYn = 1.0, kZn = 1.08883;

// The straight piece near black and the power curve meet at 0.04045, which is 0.0031308 in linear
// light, the point where `FromLinear` switches back.
double ToLinear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
double FromLinear(double c) {
  return c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1.0 / 2.4) - 0.055;
}
double LabF(double t) {
  constexpr double d = 6.0 / 29.0;
  // The line replaces the cube root near zero, where the root's slope grows without bound. Both
  // give 6/29 at the switch, so `LabFInverse` can choose its branch by comparing with `d`.
  return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29.0;
}
double LabFInverse(double t) {
  constexpr double d = 6.0 / 29.0;
  return t > d ? t * t * t : 3 * d * d * (t - 4.0 / 29.0);
}

struct Lch {
  double l, c, h;
};

Lch LchOf(QColor color) {
  const double r = ToLinear(color.redF()), g = ToLinear(color.greenF()),
               b = ToLinear(color.blueF());
  const double x = 0.4124 * r + 0.3576 * g + 0.1805 * b;
  const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  const double z = 0.0193 * r + 0.1192 * g + 0.9505 * b;
  const double fx = LabF(x / kXn), fy = LabF(y / kYn), fz = LabF(z / kZn);
  const double l = 116 * fy - 16, a = 500 * (fx - fy), bb = 200 * (fy - fz);
  double h = std::atan2(bb, a) * 180 / std::numbers::pi;
  // `atan2` answers from -180 to 180 degrees; the seed's -63 becomes 297. For a grey, a and b are
  // almost zero and the hue is only rounding noise.
  if (h < 0) h += 360;
  return {l, std::hypot(a, bb), h};
}

// sRGB of an L*C*h colour; false when it lies outside the gamut.
bool Rgb(const Lch& lch, double rgb[3]) {
  const double rad = lch.h * std::numbers::pi / 180;
  const double a = lch.c * std::cos(rad), b = lch.c * std::sin(rad);
  // Undoes the lightness formula of `LchOf`: a tone of 50 gives 66 / 116 = 0.569, whose cube is a
  // luminance of 0.184.
  const double fy = (lch.l + 16) / 116;
  const double x = kXn * LabFInverse(fy + a / 500);
  const double y = kYn * LabFInverse(fy);
  const double z = kZn * LabFInverse(fy - b / 200);
  const double linear[3] = {3.2406 * x - 1.5372 * y - 0.4986 * z,
                            -0.9689 * x + 1.8758 * y + 0.0415 * z,
                            0.0557 * x - 0.2040 * y + 1.0570 * z};
  bool inside = true;
  for (int i = 0; i < 3; ++i) {
    // The small margin keeps rounding in the matrices from rejecting colours on the edge of the
    // gamut. `rgb` is filled in either case, clamped, so a caller must look at the result before
    // using it.
    if (linear[i] < -1e-4 || linear[i] > 1 + 1e-4) inside = false;
    rgb[i] = FromLinear(std::clamp(linear[i], 0.0, 1.0));
  }
  return inside;
}

}  // namespace

QColor ToneOf(double hue, double chroma, double tone) {
  if (tone <= 0) return QColor(0, 0, 0);
  if (tone >= 100) return QColor(255, 255, 255);
  double rgb[3];
  // The largest chroma up to the asked one that fits, by halving the interval.
  if (!Rgb({tone, chroma, hue}, rgb)) {
    // `low` always holds a chroma that fits, as 0 is a plain grey, and `high` one that does not.
    // Twenty halvings narrow a range of 200 to about 0.0002.
    double low = 0, high = chroma;
    for (int i = 0; i < 20; ++i) {
      const double mid = (low + high) / 2;
      (Rgb({tone, mid, hue}, rgb) ? low : high) = mid;
    }
    // The last chroma tried may have been one that did not fit, leaving clamped values in `rgb`,
    // so the colour is computed again from `low`.
    Rgb({tone, low, hue}, rgb);
  }
  return QColor::fromRgbF(static_cast<float>(rgb[0]), static_cast<float>(rgb[1]),
                          static_cast<float>(rgb[2]));
}

ColorScheme SchemeFromSeed(QColor seed, bool dark) {
  const Lch lch = LchOf(seed);
  const double hue = lch.h;
  // A dull seed is raised to a chroma of 48 so that primary stays a clear colour; `kSeedColor`, at
  // about 63, keeps its own.
  const double primary_chroma = std::max(lch.c, 48.0);
  auto primary = [&](double tone) { return ToneOf(hue, primary_chroma, tone); };
  auto secondary = [&](double tone) { return ToneOf(hue, 16, tone); };
  auto tertiary = [&](double tone) { return ToneOf(std::fmod(hue + 60, 360), 24, tone); };
  auto neutral = [&](double tone) { return ToneOf(hue, 4, tone); };
  auto neutral_variant = [&](double tone) { return ToneOf(hue, 8, tone); };
  // Fixed hue and chroma: the error colours do not depend on the seed.
  auto error = [&](double tone) { return ToneOf(25, 84, tone); };

  ColorScheme s;
  s.dark = dark;
  // Each colour and its `on_` partner lie at least 50 tones apart, which keeps text readable; keep
  // that gap when changing a tone.
  if (!dark) {
    s.primary = primary(40), s.on_primary = primary(100);
    s.primary_container = primary(90), s.on_primary_container = primary(10);
    s.secondary = secondary(40), s.on_secondary = secondary(100);
    s.secondary_container = secondary(90), s.on_secondary_container = secondary(10);
    s.tertiary = tertiary(40), s.on_tertiary = tertiary(100);
    s.error = error(40), s.on_error = error(100);
    s.background = neutral(99), s.on_background = neutral(10);
    s.surface = neutral(99), s.on_surface = neutral(10);
    s.surface_variant = neutral_variant(90), s.on_surface_variant = neutral_variant(30);
    s.outline = neutral_variant(50);
  } else {
    s.primary = primary(80), s.on_primary = primary(20);
    s.primary_container = primary(30), s.on_primary_container = primary(90);
    s.secondary = secondary(80), s.on_secondary = secondary(20);
    s.secondary_container = secondary(30), s.on_secondary_container = secondary(90);
    s.tertiary = tertiary(80), s.on_tertiary = tertiary(20);
    s.error = error(80), s.on_error = error(20);
    s.background = neutral(10), s.on_background = neutral(90);
    s.surface = neutral(10), s.on_surface = neutral(90);
    s.surface_variant = neutral_variant(30), s.on_surface_variant = neutral_variant(80);
    s.outline = neutral_variant(60);
  }
  return s;
}

}  // namespace app::core::theme
