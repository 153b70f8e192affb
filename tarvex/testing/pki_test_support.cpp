/*
 * Makes a self-signed CA and two leaves by running openssl in a temporary folder. The CA comes
 * first because MakeLeaf signs with its key, and one failed step leaves `ok_` false.
 */
#include "tarvex/testing/pki_test_support.h"

#include "tarvex/testing/process_test_support.h"

namespace tarvex::testing {

TestPKI::TestPKI() {
  ok_ = Shell("cd " + dir_.path() +
              " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
              " -keyout ca.key -out ca.pem -days 2 -subj '/CN=Test CA'"
              " -addext basicConstraints=critical,CA:TRUE"
              " -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1");
  // The chain stops at the first failure, so no leaf is attempted without a CA.
  ok_ = ok_ && MakeLeaf("leaf") && MakeLeaf("leaf2");
}

bool TestPKI::MakeLeaf(const std::string& name) {
  // `openssl x509 -req` takes the leaf's extensions from this file; the request made below carries
  // only the subject.
  WriteText(dir_.File(name + ".ext"),
            "subjectAltName=DNS:example.test,DNS:*.example.test,IP:127.0.0.1\n"
            "extendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n");
  // The key and request must exist before the signing command runs, hence the && between the two.
  return Shell("cd " + dir_.path() +
               " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256"
               " -nodes -keyout " +
               name + ".key -out " + name +
               ".csr -subj /CN=example.test"
               " >/dev/null 2>&1 && openssl x509 -req -in " +
               name +
               ".csr -CA ca.pem"
               " -CAkey ca.key -CAcreateserial -days 2 -out " +
               name + ".pem -extfile " + name + ".ext >/dev/null 2>&1");
}

}  // namespace tarvex::testing
