#pragma once

// Light and dark colour schemes generated from one seed colour, for Qt's Material style.
//
// Qt 6.4 has no seed-based schemes, so this is a small tonal function of our own: the seed's hue
// and chroma are taken in CIE L*C*h; a tonal palette keeps a hue and a chroma and varies the tone
// (L*, 0 black to 100 white); the scheme's roles pick tones of five palettes (primary at the seed's
// hue, secondary and neutral at lower chroma, tertiary 60 degrees on). Colours that fall outside
// sRGB lose chroma until they fit.

#include <QColor>

namespace app::core::theme {

inline constexpr QRgb kSeedColor = 0xFF293CA0;

struct ColorScheme {
  bool dark = false;
  QColor primary, on_primary, primary_container, on_primary_container;
  QColor secondary, on_secondary, secondary_container, on_secondary_container;
  QColor tertiary, on_tertiary;
  QColor error, on_error;
  QColor background, on_background;
  QColor surface, on_surface, surface_variant, on_surface_variant;
  QColor outline;
};

// The colour of `hue` (degrees) and `chroma` at `tone`, brought into sRGB.
QColor ToneOf(double hue, double chroma, double tone);

ColorScheme SchemeFromSeed(QColor seed, bool dark);

}  // namespace app::core::theme
