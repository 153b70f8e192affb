#pragma once

// A throw-away PKI for tests, made with the openssl tool.

#include <string>

#include "tarvex/testing/files_test_support.h"

namespace tarvex::testing {

// A test CA and two leaves signed by it ("leaf" and "leaf2", EC P-256), each for
// "example.test" with SANs DNS:example.test, DNS:*.example.test and IP:127.0.0.1.
class TestPKI {
 public:
  TestPKI();

  // Whether every file was made.
  bool ok() const { return ok_; }
  std::string ca_path() const { return dir_.File("ca.pem"); }
  std::string ca() const { return ReadText(ca_path()); }
  std::string cert_path(const std::string& leaf = "leaf") const { return dir_.File(leaf + ".pem"); }
  std::string key_path(const std::string& leaf = "leaf") const { return dir_.File(leaf + ".key"); }
  std::string cert(const std::string& leaf = "leaf") const { return ReadText(cert_path(leaf)); }
  std::string key(const std::string& leaf = "leaf") const { return ReadText(key_path(leaf)); }
  const TempDir& dir() const { return dir_; }

 private:
  bool MakeLeaf(const std::string& name);

  TempDir dir_;
  bool ok_ = false;
};

}  // namespace tarvex::testing
