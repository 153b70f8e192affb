#pragma once

// `myAppLinks`: the application's incoming-link stream. Its first listener registers the
// schemes (once per run) and from then on every link of the deep-link service is forwarded as
// its full text.

#include <QObject>
#include <QString>

#include "app/core/router/deep_linking/deep_link_service.h"
#include "app/core/router/deep_linking/protocol_handler.h"

namespace app::core::router::deep_linking {

class AppLinks : public QObject {
  Q_OBJECT

 public:
  AppLinks(DeepLinkService& service, ProtocolHandler& handler, QObject* parent = nullptr);

  // The first call registers the schemes and starts the forwarding; later calls do nothing.
  void Listen();
  bool registered() const { return registered_; }

 signals:
  void link(const QString& text);

 private:
  DeepLinkService& service_;
  ProtocolHandler& handler_;
  bool registered_ = false;
};

}  // namespace app::core::router::deep_linking
