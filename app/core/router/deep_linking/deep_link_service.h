#pragma once

// The incoming-link stream of the process: the link of the start that launched it and every link
// that a later start hands over. Links that arrive while no one listens wait, in order, for the
// first listener.
//
// Links carry tokens: nothing here logs them. Used on the UI thread only.

#include <QObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace app::core::router::deep_linking {

// The schemes the application handles, in the order in which they are registered.
inline const QStringList& Schemes() {
  static const QStringList kSchemes{"quarnvpn", "v2ray", "v2rayn", "v2rayng",
                                    "clash",    "clashmeta", "tarvex"};
  return kSchemes;
}

// Whether `text` is a link of one of the handled schemes ("clash://..."; the scheme compared
// without regard to letter case).
bool IsAppLink(const QString& text);

// The link among a start's arguments: the first one that `IsAppLink` accepts.
std::optional<QString> LinkFromArguments(const QStringList& arguments);

class DeepLinkService : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  // Puts a link on the stream; a text that is no app link is dropped.
  void Deliver(const QString& link);
  // Delivers the link of the arguments of a start, if they hold one.
  void DeliverArguments(const QStringList& arguments);

  // Starts listening: the waiting links go to `linkReceived` on the next turn of the event loop,
  // later ones as they come.
  void Listen();
  bool listening() const { return listening_; }
  int pending() const { return static_cast<int>(pending_.size()); }

 signals:
  void linkReceived(const QString& link);

 private:
  void Flush();

  bool listening_ = false;
  QStringList pending_;
};

}  // namespace app::core::router::deep_linking
