/*
 * Builds a throwaway certificate hierarchy in memory: a self-signed P-256 root, and server
 * certificates signed by it on request. The constructor makes the root's key and certificate,
 * which then stay fixed; write_pem exports only the certificate, so the private key stays in
 * memory. Each server_context call generates a new leaf key, has the root sign its certificate and
 * loads both into a TLS context. Failures passed to check surface as std::runtime_error.
 */
#include "support/test_pki.h"

#include <cstdio>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace tessara::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test PKI: ") + what);
}

// The context gives OpenSSL both certificates, because values such as "hash" and "keyid" are
// computed from them. X509_add_ext stores a copy, so the local extension is freed here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A null issuer selects the self-signed CA form, and issuer_key must then be the certificate's own
// key; alt_names is used only for leaves.
Cert make_cert(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
               const std::string& alt_names) {
  Cert cert(X509_new());
  check(cert != nullptr, "certificate");
  // X.509 versions count from zero, so 2 means v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  // The subject must already be filled in, since a self-signed certificate copies its own name
  // here.
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (!issuer) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // Hashes the public key set above; a leaf's "keyid" later copies this identifier from the CA.
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid");
  }
  // Signing comes last because the signature covers every field and extension.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "sign");
  return cert;
}

}  // namespace

struct TestAuthority::Impl {
  Key key;
  Cert cert;
  // The root uses serial 1, so leaves get 2, 3 and so on; mutable lets the const server_context
  // advance it.
  mutable long serial = 2;
};

TestAuthority::TestAuthority() : impl_(std::make_unique<Impl>()) {
  impl_->key.reset(EVP_EC_gen("P-256"));
  check(impl_->key != nullptr, "key generation");
  impl_->cert = make_cert(impl_->key.get(), "BrindleHub Test CA", 1, nullptr, impl_->key.get(), "");
}

TestAuthority::~TestAuthority() = default;

void TestAuthority::write_pem(const std::filesystem::path& file) const {
  FILE* f = std::fopen(file.c_str(), "w");
  check(f != nullptr, "ca file");
  PEM_write_X509(f, impl_->cert.get());
  std::fclose(f);
}

std::shared_ptr<void> TestAuthority::server_context(const std::string& alt_names) const {
  Key leaf_key(EVP_EC_gen("P-256"));
  check(leaf_key != nullptr, "key generation");
  Cert leaf = make_cert(leaf_key.get(), "BrindleHub test server", impl_->serial++, impl_->cert.get(),
                        impl_->key.get(), alt_names);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  check(ctx != nullptr, "context");
  // Owning the context before the next checks means a throw still frees it.
  std::shared_ptr<void> out(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  // The context takes its own references, so both locals may be released on return. With the
  // certificate loaded first, loading the key also checks that they match.
  check(SSL_CTX_use_certificate(ctx, leaf.get()) == 1, "use certificate");
  check(SSL_CTX_use_PrivateKey(ctx, leaf_key.get()) == 1, "use key");
  return out;
}

}  // namespace tessara::testing
