/*
 * Keeps the table of open requests and pairs each answer with its caller. `Open` stores a callback
 * under a new id and signals the host; `finish` takes the callback out again and runs it. `Show`
 * wraps this pair for coroutines, and `show` does so for QML callbacks.
 */
#include "app/core/router/dialog/modal_route_service.h"

#include <QJSEngine>

#include <qcoro/qcorosignal.h>

#include <memory>

namespace app::core::router::dialog {

namespace {

// Completes once with the value a dialog closed with.
class Completion : public QObject {
  Q_OBJECT
 public:
  void Set(std::optional<QVariant> value) {
    // The value and the flag are set before the signal, because a coroutine resumed by it reads
    // them.
    value_ = std::move(value);
    done_ = true;
    emit done();
  }
  bool is_done() const { return done_; }
  const std::optional<QVariant>& value() const { return value_; }
 signals:
  void done();

 private:
  bool done_ = false;
  std::optional<QVariant> value_;
};

}  // namespace

void ModalRouteService::setHost(QObject* host) {
  if (host == host_) return;
  host_ = host;
  emit hostChanged();
}

void ModalRouteService::registerComponent(const QString& name, const QUrl& component) {
  registered_.insert(name, component);
}

void ModalRouteService::Open(const QString& name, const QVariantMap& arguments,
                             std::function<void(std::optional<QVariant>)> done) {
  // `host_` is a QPointer, so a destroyed host also ends up here.
  if (!host_) {
    done(std::nullopt);
    return;
  }
  const int id = next_id_++;
  // Stored before the signals, so a handler that answers inside `openRequested` finds its request.
  pending_.insert(id, std::move(done));
  emit openCountChanged();
  emit openRequested(id, name, arguments);
}

void ModalRouteService::finish(int id, const QVariant& value, bool has_value) {
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // The callback is moved out and the entry erased before the call. The callback may then open
  // another dialog, and `openCount` no longer includes this one.
  auto done = std::move(it.value());
  pending_.erase(it);
  emit openCountChanged();
  done(has_value ? std::optional<QVariant>(value) : std::nullopt);
}

QCoro::Task<std::optional<QVariant>> ModalRouteService::Show(QString name, QVariantMap arguments) {
  // Shared by this coroutine and the stored callback, so it lives as long as either needs it.
  auto completion = std::make_shared<Completion>();
  Open(name, arguments,
       [completion](std::optional<QVariant> value) { completion->Set(std::move(value)); });
  // Without a host, or with a host that answers at once, the signal has already fired. Awaiting it
  // then would wait forever.
  if (!completion->is_done()) co_await qCoro(completion.get(), &Completion::done);
  co_return completion->value();
}

void ModalRouteService::show(const QString& name, const QVariantMap& arguments,
                             const QJSValue& callback) {
  Open(name, arguments, [this, callback](std::optional<QVariant> value) mutable {
    if (!callback.isCallable()) return;
    QJSEngine* engine = qjsEngine(this);
    // Without a value, or when this object belongs to no QML engine, the callback gets undefined.
    QJSValue argument = value && engine ? engine->toScriptValue(*value) : QJSValue();
    callback.call({argument});
  });
}

}  // namespace app::core::router::dialog

#include "modal_route_service.moc"
