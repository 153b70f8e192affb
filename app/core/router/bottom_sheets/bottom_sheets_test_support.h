#pragma once

// A stand-in for the root screen's sheet host in tests: it records the names of the sheets asked
// for and closes each at once, so the operation that opened it completes.

#include <QObject>
#include <QString>
#include <QVariantMap>

#include <vector>

#include "app/core/router/bottom_sheets/bottom_sheets_notifier.h"

namespace app::core::router::bottom_sheets::testing {

class SheetRecorder : public QObject {
 public:
  SheetRecorder() {
    auto* sheets = BottomSheetsNotifier::Instance();
    sheets->setHost(this);
    QObject::connect(sheets, &BottomSheetsNotifier::openRequested, this,
                     [this, sheets](int id, const QString& name, const QVariantMap&) {
                       names.push_back(name);
                       sheets->finish(id);
                     });
  }
  ~SheetRecorder() override { BottomSheetsNotifier::Instance()->setHost(nullptr); }

  std::vector<QString> names;
};

}  // namespace app::core::router::bottom_sheets::testing
