#pragma once

// The connection check as the tray and the home screen follow it: the latest evidence (none
// while no check has reported yet) and a signal at every change. The tray's set-up reads the
// connection check's provider through it.

#include <QObject>

#include <optional>

#include "app/features/connection/check_evidence.h"

namespace app::features::system_tray {

class ConnectionCheckSource : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;
  virtual std::optional<connection::CheckEvidence> evidence() const = 0;

 signals:
  void evidenceChanged();
};

}  // namespace app::features::system_tray
