#include "tarvex/common/dialer/internal/fragment.h"

#include "tarvex/adapter/passthrough.h"

namespace tarvex::common::dialer::internal {

namespace {

namespace asio = boost::asio;

class Opaque final : public adapter::OpaqueStream {
 public:
  explicit Opaque(adapter::StreamPtr inner) : OpaqueStream(std::move(inner)) {}

  // Stream implementation; everything but `NativeHandle` passes to the fragmenting layer.
};

}  // namespace

adapter::StreamPtr NewFragmentConn(adapter::StreamPtr conn, const tls::TLSFragment& fragment) {
  auto fragmenting = tls::NewFragmentStream(std::move(conn), fragment);
  // The fragmenting layer passes the socket through for relays; keep them above it.
  if (fragmenting->NativeHandle() < 0) return fragmenting;
  return std::make_shared<Opaque>(std::move(fragmenting));
}

}  // namespace tarvex::common::dialer::internal
