/*
 * Builds a throwaway PKI with OpenSSL: a P-256 key for each of a self-signed CA, a server and a
 * client, with the two leaf certificates signed by the CA, all returned as PEM text. `issue`
 * creates and signs each certificate, using `addExtension` for its extensions, and
 * `certPem`/`keyPem` serialize the results through memory BIOs. The OpenSSL objects are held in
 * `unique_ptr`s, and `check` turns any failed call into `std::runtime_error`.
 */
#include "test_pki.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace quorvel::testing {
namespace {

// Adapts an OpenSSL free function to `unique_ptr`, so keys, certificates and BIOs are released on
// every path, including when `check` throws midway.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what + " failed");
}

KeyPtr newKey() {
  KeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context holds both issuer and subject, so that "hash" and "keyid" can be computed from
  // their keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Issues a certificate for `key`; a null issuer makes it self-signed.
CertPtr issue(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
              bool isCa, const std::string& subjectAltName, const char* usage) {
  CertPtr cert(X509_new());
  check(cert != nullptr, "certificate allocation");
  // The version field counts from 0, so 2 means X.509 v3, the version that can carry extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // notBefore lies 3600 s in the past, so a verifier whose clock lags by up to an hour still
  // accepts the certificate; notAfter is 604800 s (7 days) ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  addExtension(cert.get(), signer, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "CA:FALSE");
  addExtension(cert.get(), signer, NID_key_usage,
               isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature,keyEncipherment");
  addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Only issued certificates get an authority key identifier, taken from the issuer's subject key
  // identifier.
  if (issuer) addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  if (usage) addExtension(cert.get(), signer, NID_ext_key_usage, usage);
  if (!subjectAltName.empty()) {
    addExtension(cert.get(), signer, NID_subject_alt_name, subjectAltName.c_str());
  }
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  // The returned pointer refers to the BIO's own buffer and has no terminator, so `size` bounds
  // the copy, which is taken before the BIO is freed.
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

std::string certPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(bio.get(), cert) == 1, "certificate encoding");
  return bioText(bio.get());
}

std::string keyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key encoding");
  return bioText(bio.get());
}

}  // namespace

TestPki TestPki::generate(const std::string& serverName) {
  KeyPtr caKey = newKey();
  CertPtr caCert = issue(caKey.get(), "Quorvel Test CA", nullptr, nullptr, 1, true, "", nullptr);
  KeyPtr serverKey = newKey();
  CertPtr serverCert = issue(serverKey.get(), serverName, caCert.get(), caKey.get(), 2, false,
                             "DNS:" + serverName + ",IP:127.0.0.1", "serverAuth");
  KeyPtr clientKey = newKey();
  CertPtr clientCert =
      issue(clientKey.get(), "quorvel-test-client", caCert.get(), caKey.get(), 3, false, "", "clientAuth");
  TestPki pki;
  pki.serverName = serverName;
  pki.ca = {certPem(caCert.get()), keyPem(caKey.get())};
  pki.server = {certPem(serverCert.get()), keyPem(serverKey.get())};
  pki.client = {certPem(clientCert.get()), keyPem(clientKey.get())};
  return pki;
}

}  // namespace quorvel::testing
