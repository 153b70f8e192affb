#pragma once

// Plain HTTP(S) requests of the core library, made from the calling thread: a thin layer over
// the engine's HTTP client (HTTP/1.1 and HTTP/2, TLS with a settable CA, a body cap) that dials
// straight from this machine. The call blocks until the answer is in or the time limit ends.

#include <chrono>
#include <cstddef>
#include <string>

#include "tarvex/common/error.h"
#include "tarvex/common/httpclient/client.h"

namespace core::v2::qcommon::request {

struct Options {
  // The whole request, answer body included.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // Answers with a larger body fail.
  size_t max_body_size = size_t{4} << 20;
  // PEM certificates to trust in place of the system's roots; empty for the system's.
  std::string ca_pem;
};

// A GET of `url`; the status is not judged.
tarvex::Result<tarvex::common::httpclient::Response> Get(const std::string& url,
                                                         const Options& options = {});

// Any request (method, headers, body); the status is not judged.
tarvex::Result<tarvex::common::httpclient::Response> Do(
    tarvex::common::httpclient::Request request, const Options& options = {});

}  // namespace core::v2::qcommon::request
