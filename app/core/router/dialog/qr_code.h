#pragma once

// QR codes of a text (libqrencode): the symbol's modules, and a QML item that draws them as dark
// modules on white with a quiet margin of four modules. A text too long for any symbol gives no
// symbol; the item then draws nothing and reports `valid` false.

#include <QtQml/qqmlregistration.h>
#include <QImage>
#include <QQuickPaintedItem>
#include <QString>

#include <optional>
#include <vector>

namespace app::core::router::dialog {

struct QrSymbol {
  int size = 0;            // modules per side
  std::vector<bool> dark;  // row by row
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x]; }
};

inline constexpr int kQrQuietModules = 4;

std::optional<QrSymbol> EncodeQr(const QString& text);
// The symbol as an image of `module_pixels` per module, quiet margin included.
QImage QrImage(const QrSymbol& symbol, int module_pixels);

class QrCodeView : public QQuickPaintedItem {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  Q_PROPERTY(bool valid READ valid NOTIFY textChanged)

 public:
  explicit QrCodeView(QQuickItem* parent = nullptr);

  QString text() const { return text_; }
  void setText(const QString& text);
  bool valid() const { return symbol_.has_value(); }

  void paint(QPainter* painter) override;

 signals:
  void textChanged();

 private:
  QString text_;
  std::optional<QrSymbol> symbol_;
};

}  // namespace app::core::router::dialog
