/*
 * Carries the desktop's dark or light preference into a window property on X11. PortalColorScheme
 * caches the portal's answer and emits changed(), which runs FrameTheme::Apply; Apply also runs at
 * construction and whenever the window gets a new native surface. It writes nothing until the
 * window, the source, a native handle and a stated preference are all there.
 */
#include "host/frame_theme.h"

#include <QGuiApplication>
#include <QPlatformSurfaceEvent>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace host {

namespace {

// Blocks for the server's reply. The 0 asks the server to create the atom if no client has used
// the name yet; the reply is malloc'd by xcb, so it is freed here.
xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_cookie_t cookie = xcb_intern_atom(connection, 0, std::strlen(name), name);
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t atom = reply->atom;
  std::free(reply);
  return atom;
}

}  // namespace

std::optional<bool> PortalColorScheme::FromPortal(
    std::optional<app::core::theme::PortalColorScheme> scheme) {
  using Scheme = app::core::theme::PortalColorScheme;
  if (scheme == Scheme::kPreferDark) return true;
  if (scheme == Scheme::kPreferLight) return false;
  return std::nullopt;
}

PortalColorScheme::PortalColorScheme(QObject* parent)
    : ColorSchemeSource(parent), brightness_(new app::core::theme::PlatformBrightness(this)) {
  // Reads the starting value before connecting, so construction sets dark_ without emitting
  // changed().
  Update();
  connect(brightness_, &app::core::theme::PlatformBrightness::brightnessChanged, this, [this] {
    // dark_ is refreshed before the signal, because listeners call prefersDark() from their slot
    // and would otherwise read the old value.
    Update();
    emit changed();
  });
}

void PortalColorScheme::Update() { dark_ = FromPortal(brightness_->portal()); }

FrameTheme::FrameTheme(QWindow* window, ColorSchemeSource* source, QObject* parent)
    : QObject(parent), window_(window), source_(source) {
  if (source_) connect(source_, &ColorSchemeSource::changed, this, &FrameTheme::Apply);
  if (window_) window_->installEventFilter(this);
  Apply();
}

void FrameTheme::Apply() {
  // handle() is tested first because winId() further down would force a native window into being.
  if (!window_ || !source_ || !window_->handle()) return;
  const std::optional<bool> dark = source_->prefersDark();
  // No preference: the frame keeps its look.
  if (!dark) return;
  const QByteArray variant = *dark ? "dark" : "light";
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  if (!x11 || !x11->connection()) {
    applied_ = variant;
    return;
  }
  xcb_connection_t* connection = x11->connection();
  const xcb_atom_t property = Atom(connection, "_GTK_THEME_VARIANT");
  const xcb_atom_t utf8 = Atom(connection, "UTF8_STRING");
  if (property == XCB_ATOM_NONE || utf8 == XCB_ATOM_NONE) return;
  xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window_->winId()),
                      property, utf8, 8, static_cast<uint32_t>(variant.size()),
                      variant.constData());
  xcb_flush(connection);
  applied_ = variant;
}

bool FrameTheme::eventFilter(QObject* watched, QEvent* event) {
  // A recreated native window starts without the property, so it is written again for each new
  // surface.
  if (watched == window_ && event->type() == QEvent::PlatformSurface &&
      static_cast<QPlatformSurfaceEvent*>(event)->surfaceEventType() ==
          QPlatformSurfaceEvent::SurfaceCreated) {
    Apply();
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace host
