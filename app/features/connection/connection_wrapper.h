#pragma once

// `ConnectionWrapper`, what keeps the connection side alive for the whole run: it holds the one
// `ConnectionNotifier` (and with it the following of the core) and the options watcher, which
// it makes when it starts and listens to until it ends; each time the watcher's state becomes
// true it shows the information toast "connection.reconnectMsg" and reconnects with the active
// profile. `ConnectionModel` is the screens' view of it, the QML singleton `Connection` of the
// module QuarnVPN.Connection: the state, the status line, and the notifier's requests. UI
// thread only.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

#include <qcoro/qcorotask.h>

#include "app/domain/vpn/vpn_repository.h"
#include "app/features/connection/connection_notifier.h"

class QQmlEngine;
class QJSEngine;

namespace app::features::connection {

struct ConnectionWrapperDependencies {
  ConnectionNotifier* notifier = nullptr;
  domain::vpn::ActiveProfileSource* active_profile = nullptr;
  // Makes the options watcher; null while there is none.
  std::function<std::unique_ptr<domain::vpn::OptionsWatcher>()> make_options_watcher;
  // The information toast; null: the toast service's.
  std::function<void(const QString&)> show_info_toast;
};

class ConnectionWrapper : public QObject {
  Q_OBJECT

 public:
  explicit ConnectionWrapper(ConnectionWrapperDependencies dependencies,
                             QObject* parent = nullptr);
  ~ConnectionWrapper() override;

  ConnectionNotifier& notifier() const { return *deps_.notifier; }
  domain::vpn::ActiveProfileSource& active_profile() const { return *deps_.active_profile; }
  domain::vpn::OptionsWatcher* options_watcher() const { return options_watcher_.get(); }

  // Reconnects with the active profile (loaded first when it is not yet).
  QCoro::Task<void> ReconnectWithActiveProfile();

 private:
  void OnOptionsState(bool state);

  ConnectionWrapperDependencies deps_;
  std::unique_ptr<domain::vpn::OptionsWatcher> options_watcher_;
  std::shared_ptr<void> options_listener_;
  bool options_state_ = false;
};

class ConnectionModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Connection)
  QML_SINGLETON
  // False until start-up binds the run's wrapper.
  Q_PROPERTY(bool bound READ bound NOTIFY changed)
  // "Loading", "Error", or the status's variant name ("Disconnected", "Connecting", ...).
  Q_PROPERTY(QString state READ state NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  // The alert's text of the failure of the error state; empty otherwise.
  Q_PROPERTY(QString failureText READ failureText NOTIFY changed)
  Q_PROPERTY(bool serviceRunning READ serviceRunning NOTIFY changed)

 public:
  static ConnectionModel* Instance();
  static ConnectionModel* create(QQmlEngine* qml_engine, QJSEngine* js_engine);
  // The run's wrapper (null unbinds); a wrapper unbinds itself when it ends.
  static void Bind(ConnectionWrapper* wrapper);

  bool bound() const { return wrapper_ != nullptr; }
  QString state() const;
  QString statusText() const;
  QString failureText() const;
  bool serviceRunning() const;

  // The home button and the tray pass true, the home insight card false.
  Q_INVOKABLE void toggle(bool explicit_connect = false);
  Q_INVOKABLE void reconnect();
  Q_INVOKABLE void abortConnection();
  Q_INVOKABLE void disconnectForConfigurationChange();

 signals:
  void changed();

 private:
  friend class ConnectionWrapper;
  explicit ConnectionModel(QObject* parent = nullptr) : QObject(parent) {}
  void Attach(ConnectionWrapper* wrapper);

  ConnectionWrapper* wrapper_ = nullptr;
  QMetaObject::Connection state_connection_;
};

}  // namespace app::features::connection
