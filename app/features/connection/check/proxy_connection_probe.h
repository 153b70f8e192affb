#pragma once

// `ProxyConnectionProbe`: one connection check's fetch of the test URL through the local mixed
// proxy (an HTTP proxy at 127.0.0.1 on the mixed port). Only http and https URLs without user
// information are fetched; redirects are not followed; connecting, the response head and the
// body each have 8 s; a body beyond 4096 bytes fails the check. The probe owns its HTTP client:
// `Close` (or destruction) cancels what it still has open. UI thread only.

#include <QByteArray>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <qcoro/qcorotask.h>

#include "app/features/connection/check_evidence.h"
#include "app/utils/clock.h"

namespace app::features::connection::check {

// "PROXY 127.0.0.1:" + port: the proxy rule of every request of the probe.
std::string proxyDirective(int port);
// The rule as Qt's proxy; none for a text of another form.
std::optional<QNetworkProxy> ProxyFromDirective(const std::string& directive);

// True: the URL answered as expected; false: it answered otherwise, or it is not probed.
using ProbeResult = std::variant<bool, CheckError>;

class ProxyConnectionProbe {
 public:
  static constexpr std::chrono::seconds kPhaseTimeout{8};
  static constexpr qint64 kBodyLimit = 4096;

  explicit ProxyConnectionProbe(utils::Clock& clock = utils::Clock::System());
  ~ProxyConnectionProbe();
  ProxyConnectionProbe(const ProxyConnectionProbe&) = delete;
  ProxyConnectionProbe& operator=(const ProxyConnectionProbe&) = delete;

  // 204 is true; 200 for the captive-portal check page is true when its body holds
  // "<BODY>Success</BODY>"; any other status is false; 401 and 407 are
  // `CheckAuthenticationFailure`. One check at a time.
  QCoro::Task<ProbeResult> check(QString url, int mixed_port);
  // Cancels the running request; later checks fail at once.
  void Close();
  bool closed() const { return manager_ == nullptr; }

 private:
  struct Pending;

  utils::Clock& clock_;
  std::unique_ptr<QNetworkAccessManager> manager_;
  std::shared_ptr<Pending> pending_;
};

}  // namespace app::features::connection::check
