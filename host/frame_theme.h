#pragma once

// The window frame's light or dark look, following the desktop's colour scheme: the XDG
// settings portal's "org.freedesktop.appearance" "color-scheme" (1 prefers dark, 2 prefers light,
// 0 no preference), read at start and followed through its SettingChanged signal. On X11 the
// frame's look is the window's `_GTK_THEME_VARIANT` property ("dark" or "light"), which window
// managers that draw themed frames read. Without a portal, or without a preference, the frame
// keeps its present look.

#include <QObject>
#include <QPointer>
#include <QVariant>
#include <QWindow>

#include <optional>

#include "app/core/theme/platform_color_scheme.h"

namespace host {

// A source of the desktop's preference: true for dark, false for light, none for no preference.
class ColorSchemeSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual std::optional<bool> prefersDark() const = 0;

 signals:
  void changed();
};

// The portal's "color-scheme" over the session bus, read and followed by the shell's
// platform-brightness holder; only a stated preference counts (the palette's guess does not).
class PortalColorScheme : public ColorSchemeSource {
  Q_OBJECT

 public:
  explicit PortalColorScheme(QObject* parent = nullptr);
  std::optional<bool> prefersDark() const override { return dark_; }

  // The portal's answer as a preference.
  static std::optional<bool> FromPortal(std::optional<app::core::theme::PortalColorScheme> scheme);

 private:
  void Update();

  app::core::theme::PlatformBrightness* brightness_;
  std::optional<bool> dark_;
};

// Keeps the window's frame in the source's look.
class FrameTheme : public QObject {
  Q_OBJECT

 public:
  FrameTheme(QWindow* window, ColorSchemeSource* source, QObject* parent = nullptr);
  void Apply();
  // What was last applied: "dark", "light" or "" (nothing).
  const QByteArray& applied() const { return applied_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QPointer<QWindow> window_;
  QPointer<ColorSchemeSource> source_;
  QByteArray applied_;
};

}  // namespace host
