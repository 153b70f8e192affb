/*
 * Encodes a text into a grid of modules with libqrencode, renders the grid to an image, and shows
 * that image in a QML item. The item encodes when its text changes and renders on each paint, so
 * resizing costs no new encoding.
 */
#include "app/core/router/dialog/qr_code.h"

#include <QPainter>

#include <memory>

#include <qrencode.h>

namespace app::core::router::dialog {

std::optional<QrSymbol> EncodeQr(const QString& text) {
  // The length is counted in UTF-8 bytes, so non-ASCII text fills a symbol sooner than its
  // character count suggests.
  const QByteArray bytes = text.toUtf8();
  // 8-bit data as it is: no kanji or alphanumeric guessing changes the bytes.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(bytes.size()),
                        reinterpret_cast<const unsigned char*>(bytes.constData()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) return std::nullopt;
  QrSymbol symbol;
  symbol.size = code->width;
  symbol.dark.resize(static_cast<size_t>(code->width) * code->width);
  // The lowest bit of a libqrencode module is its colour, 1 for dark; the other bits describe the
  // module's role and are dropped.
  for (size_t i = 0; i < symbol.dark.size(); ++i) symbol.dark[i] = code->data[i] & 1;
  return symbol;
}

QImage QrImage(const QrSymbol& symbol, int module_pixels) {
  const int side = (symbol.size + 2 * kQrQuietModules) * module_pixels;
  QImage image(side, side, QImage::Format_RGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  for (int y = 0; y < symbol.size; ++y) {
    for (int x = 0; x < symbol.size; ++x) {
      if (!symbol.at(x, y)) continue;
      painter.fillRect((x + kQrQuietModules) * module_pixels, (y + kQrQuietModules) * module_pixels,
                       module_pixels, module_pixels, Qt::black);
    }
  }
  return image;
}

QrCodeView::QrCodeView(QQuickItem* parent) : QQuickPaintedItem(parent) {
  setAntialiasing(false);
  setImplicitSize(240, 240);
}

void QrCodeView::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  // Encoded before the signal, because `valid` shares `textChanged` and is read from `symbol_`.
  symbol_ = EncodeQr(text_);
  emit textChanged();
  update();
}

void QrCodeView::paint(QPainter* painter) {
  if (!symbol_) return;
  const int modules = symbol_->size + 2 * kQrQuietModules;
  // Whole pixels keep the modules equally large and sharp. An item of 240 pixels and a symbol of
  // 21 modules give 240 / 29 = 8 pixels per module, so a 232 pixel image with 4 pixels left on
  // each side. The minimum of 1 lets the image overhang an item that is too small.
  const int module_pixels = std::max(1, static_cast<int>(std::min(width(), height())) / modules);
  const QImage image = QrImage(*symbol_, module_pixels);
  painter->drawImage(QPointF((width() - image.width()) / 2, (height() - image.height()) / 2),
                     image);
}

}  // namespace app::core::router::dialog
