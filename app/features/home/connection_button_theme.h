#pragma once

// The connection button's two theme colours: the idle one (#4A4D8B) and the connected one
// (#44A334), the same in every theme. Between two such themes each colour is interpolated
// linearly; a theme extension of another kind leaves the button's own theme as it is.

#include <QColor>

namespace app::features::home {

struct ConnectionButtonTheme {
  QColor idle_color = QColor(0x4A, 0x4D, 0x8B);
  QColor connected_color = QColor(0x44, 0xA3, 0x34);

  static const ConnectionButtonTheme& Default();

  // `t` from 0 (this theme) to 1 (`other`); null `other` (another kind): this theme.
  ConnectionButtonTheme Lerp(const ConnectionButtonTheme* other, double t) const;

  friend bool operator==(const ConnectionButtonTheme&, const ConnectionButtonTheme&) = default;
};

}  // namespace app::features::home
