#pragma once

// The base of the dialog and sheet services: the item they open on (`host`, the root
// navigator's screen, registered by the root), the components that other parts register for the
// contracts they draw, and the requests waiting for their answers.
//
// While there is no host every request completes at once with no value and nothing is shown.
// Otherwise `openRequested` asks the QML host to make the named dialog or sheet, which calls
// `finish` with the value it closed with (none for a dismissal). Requests may overlap; each
// completes when its own dialog closes.

#include <QHash>
#include <QJSValue>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace app::core::router::dialog {

class ModalRouteService : public QObject {
  Q_OBJECT
  Q_PROPERTY(QObject* host READ host WRITE setHost NOTIFY hostChanged)
  Q_PROPERTY(int openCount READ openCount NOTIFY openCountChanged)

 public:
  explicit ModalRouteService(QObject* parent = nullptr) : QObject(parent) {}

  QObject* host() const { return host_; }
  void setHost(QObject* host);
  int openCount() const { return static_cast<int>(pending_.size()); }

  // The component that draws a contract of another part.
  Q_INVOKABLE void registerComponent(const QString& name, const QUrl& component);
  Q_INVOKABLE QUrl componentOf(const QString& name) const { return registered_.value(name); }

  // Opens `name` with `arguments`; `done` gets the value it closed with (none at once without a
  // host).
  void Open(const QString& name, const QVariantMap& arguments,
            std::function<void(std::optional<QVariant>)> done);
  QCoro::Task<std::optional<QVariant>> Show(QString name, QVariantMap arguments);

  // For QML callers: opens `name` and calls `callback(value)` when it closes (undefined for no
  // value).
  Q_INVOKABLE void show(const QString& name, const QVariantMap& arguments,
                        const QJSValue& callback = QJSValue());
  // The host's answer to a request; a second answer is ignored.
  Q_INVOKABLE void finish(int id, const QVariant& value = QVariant(), bool has_value = false);

 signals:
  void hostChanged();
  void openCountChanged();
  void openRequested(int id, const QString& name, const QVariantMap& arguments);

 private:
  QPointer<QObject> host_;
  QHash<QString, QUrl> registered_;
  QHash<int, std::function<void(std::optional<QVariant>)>> pending_;
  int next_id_ = 1;
};

}  // namespace app::core::router::dialog
