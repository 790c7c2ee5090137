// The test CA, made with libcrypto: P-256 keys, a CA certificate with the extensions that
// OpenSSL 3's verification insists on (key identifiers, key usage), and a server certificate
// whose subjectAltName is IP:127.0.0.1.
#include "e2e_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>

namespace bench {
namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "bench-e2e: test PKI: %s failed\n", what);
  std::exit(1);
}

void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr || X509_add_ext(cert, ext, -1) != 1) Fail("certificate extension");
  X509_EXTENSION_free(ext);
}

X509* NewCert(EVP_PKEY* key, const char* cn, long serial) {
  X509* cert = X509_new();
  if (cert == nullptr) Fail("X509_new");
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

void WriteCert(const std::string& path, X509* cert) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || PEM_write_X509(f, cert) != 1) Fail("writing a certificate");
  std::fclose(f);
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr || PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Fail("writing a key");
  }
  std::fclose(f);
}

}  // namespace

TestPKI MakeTestPKI(const std::string& dir) {
  EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  EVP_PKEY* leaf_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (ca_key == nullptr || leaf_key == nullptr) Fail("key generation");

  X509* ca = NewCert(ca_key, "notifications bench CA", 1);
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  AddExt(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  AddExt(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  AddExt(ca, ca, NID_subject_key_identifier, "hash");
  if (X509_sign(ca, ca_key, EVP_sha256()) == 0) Fail("signing the CA");

  X509* leaf = NewCert(leaf_key, "127.0.0.1", 2);
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  AddExt(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  AddExt(leaf, ca, NID_key_usage, "critical,digitalSignature");
  AddExt(leaf, ca, NID_ext_key_usage, "serverAuth");
  AddExt(leaf, ca, NID_subject_alt_name, "IP:127.0.0.1");
  AddExt(leaf, ca, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(leaf, ca_key, EVP_sha256()) == 0) Fail("signing the server certificate");

  TestPKI pki{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  WriteCert(pki.ca_cert, ca);
  WriteCert(pki.server_cert, leaf);
  WriteKey(pki.server_key, leaf_key);
  X509_free(ca);
  X509_free(leaf);
  EVP_PKEY_free(ca_key);
  EVP_PKEY_free(leaf_key);
  return pki;
}

}  // namespace bench
