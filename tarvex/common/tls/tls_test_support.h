#pragma once

// Test support for the TLS layers and their users: the toolkit's test PKI with enabled server
// and client option blocks for its leaves.

#include <string>

#include "tarvex/option/tls.h"
#include "tarvex/testing/pki_test_support.h"

namespace tarvex::common::tls::testing {

class TestPKI : public tarvex::testing::TestPKI {
 public:
  // An enabled server block with the leaf's files.
  option::InboundTLSOptions ServerOptions(const std::string& leaf = "leaf") const {
    option::InboundTLSOptions o;
    o.enabled = true;
    o.certificate_path = cert_path(leaf);
    o.key_path = key_path(leaf);
    return o;
  }
  // An enabled client block for "example.test" that trusts the CA (inline).
  option::OutboundTLSOptions ClientOptions() const {
    option::OutboundTLSOptions o;
    o.enabled = true;
    o.server_name = "example.test";
    o.certificate = option::Listable<std::string>{ca()};
    return o;
  }
};

}  // namespace tarvex::common::tls::testing
