// Certificates for tests, made at test time so that no private key is ever
// committed: a CA, a server certificate and a client certificate signed by
// it, all PEM text (keys in PKCS#8).
#ifndef QUORVEL_TESTS_SUPPORT_TEST_PKI_H_
#define QUORVEL_TESTS_SUPPORT_TEST_PKI_H_

#include <string>

namespace quorvel::testing {

struct CertifiedKey {
  std::string certPem;
  std::string keyPem;
};

struct TestPki {
  // The name the server certificate carries (and a client must check).
  std::string serverName;
  CertifiedKey ca;
  CertifiedKey server;
  CertifiedKey client;

  // A fresh CA with one server certificate for `serverName` (also valid for
  // 127.0.0.1) and one client certificate. Throws std::runtime_error when
  // OpenSSL fails.
  static TestPki generate(const std::string& serverName = "backend.quorvel.test");
};

}  // namespace quorvel::testing

#endif  // QUORVEL_TESTS_SUPPORT_TEST_PKI_H_
