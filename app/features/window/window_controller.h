#pragma once

// The window-management facility of the application: the operations on the host's main window
// (show, hide, focus, size, position, centring, minimum size, maximize, close prevention,
// destroy) and its events (move, resize, maximize, un-maximize, focus, close request, first
// frame), over a `QWindow`. Exposed to QML as the window-control service.
//
// Positions are the window's frame position (the frame included), sizes its content size, both
// in logical pixels. Wayland does not let clients place windows: there `setPosition` and `center`
// do nothing. Used on the UI thread only.

#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QSizeF>
#include <QWindow>

namespace app::features::window {

class WindowController : public QObject {
  Q_OBJECT

 public:
  explicit WindowController(QWindow* window, QObject* parent = nullptr);
  ~WindowController() override;

  // Takes a window to control (a controller made before its window exists starts with none).
  void Attach(QWindow* window);

  QWindow* window() const { return window_; }

  Q_INVOKABLE bool isVisible() const;
  Q_INVOKABLE bool isMaximized() const;
  Q_INVOKABLE bool isMinimized() const;
  Q_INVOKABLE bool isFocused() const;
  Q_INVOKABLE void show(bool focus = true);
  Q_INVOKABLE void hide();
  Q_INVOKABLE void focus();
  Q_INVOKABLE QSizeF size() const;
  Q_INVOKABLE QPointF position() const;
  Q_INVOKABLE void setSize(const QSizeF& size);
  Q_INVOKABLE void setPosition(const QPointF& position);
  // Centres the window's frame on the available area of its screen; once the window manager has
  // framed a window centred before it was shown, it is centred again with the real frame.
  Q_INVOKABLE void center();
  Q_INVOKABLE void setMinimumSize(const QSizeF& size);
  Q_INVOKABLE void maximize();
  Q_INVOKABLE void setPreventClose(bool prevent);
  bool preventClose() const { return prevent_close_; }
  // Closes the window and deletes it: the host ends with it.
  Q_INVOKABLE void destroy();

  // The second start's show (from the single-instance hand-over): a minimized window comes back
  // in the state it was minimized from, a maximized one stays maximized, a hidden one is shown in
  // its recorded state, any other is shown normally; then it is raised and activated.
  void RestoreAndRaise();

  // Whether positions can be set on this platform (not on Wayland).
  static bool CanPlaceWindows();

 signals:
  void moved();
  void resized();
  void maximizedChanged(bool maximized);
  void focused();
  // A close request that close prevention kept from closing the window.
  void closeRequested();
  // The window was first exposed (its first frame).
  void firstFrame();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void OnStateChanged(Qt::WindowStates states);
  void RecenterWhenFramed();

  QPointer<QWindow> window_;
  bool prevent_close_ = false;
  bool exposed_ = false;
  bool center_when_framed_ = false;
  bool maximized_ = false;
};

}  // namespace app::features::window
