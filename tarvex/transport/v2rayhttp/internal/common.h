#pragma once

// What the client and server streams of the HTTP transport share.

#include <string_view>

#include "tarvex/adapter/stream.h"

namespace tarvex::transport::v2rayhttp::internal {

// Stream errors as the engine expects them: a stream the peer cancelled or that ended under
// its handler reads as a closed connection; others pass unchanged.
inline Error NormalizeError(const Error& error) {
  const std::string& text = error.message();
  for (std::string_view marker : {"client disconnected", "body closed by handler",
                                  "response body closed", "; CANCEL", "stream reset: CANCEL"}) {
    if (text.find(marker) != std::string::npos) return adapter::ErrClosed();
  }
  return error;
}

}  // namespace tarvex::transport::v2rayhttp::internal
