/*
 * Builds a certificate authority and server certificates signed by it with OpenSSL, entirely in
 * memory, and returns each certificate and its EC P-256 private key as PEM text. MakeAuthority
 * creates a key and a self-signed CA certificate valid for 3650 days. MakeServerCert parses the
 * authority's PEM back into OpenSSL objects, creates a new key and issues a leaf certificate with
 * server-auth extensions and the caller's subject alternative names. Each OpenSSL object is held
 * by a unique_ptr with a matching deleter, so it is freed even when Check throws
 * std::runtime_error partway through.
 */
#include "local_ca.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace local_ca {
namespace {

// Deleters that let unique_ptr release OpenSSL objects on every exit path, including an exception
// thrown by Check.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Turns a failed OpenSSL step into std::runtime_error naming the step, e.g. "local CA: sign".
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("local CA: ") + what);
}

// Each call generates a fresh key on the named curve P-256, so the authority and every server
// certificate get keys of their own.
PkeyPtr NewKey() {
  PkeyPtr key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// Builds one X.509v3 extension from config-style text such as "critical,CA:TRUE" and appends it at
// the end of the extension list (position -1).
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer is set before the subject; "keyid" in the authority key identifier is taken from
  // the issuer, and "hash" from the subject's public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key`; self-signed when `issuer` is null.
X509Ptr MakeCert(EVP_PKEY* key, const std::string& common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                 const std::string& names, long days) {
  X509Ptr cert(X509_new());
  Check(cert != nullptr, "X509_new");
  // The value 2 means X.509 version 3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // notBefore is set one hour in the past, so a peer whose clock runs slightly behind still
  // accepts the certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  // Days become seconds; for the authority's 3650 days that is 60*60*24*3650 = 315,360,000 seconds
  // after now.
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * days);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Quenlix local"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()),
                             -1, -1, 0);
  // For a self-signed certificate the issuer name is copied from its own subject, which was set
  // just above.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  // The CA branch only marks the certificate as able to sign certificates and CRLs; `names` is
  // ignored here, which is why MakeAuthority passes "".
  if (!issuer) {
    AddExt(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExt(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  } else {
    AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
    AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid");
    AddExt(cert.get(), signer, NID_subject_alt_name, names.c_str());
  }
  // Signs with the issuer's key when there is one and otherwise with the certificate's own key.
  // X509_sign returns the signature size, so only a positive value means success.
  Check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

// The memory BIO's data is not NUL-terminated, so the length comes from the return value of
// BIO_get_mem_data.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CertPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert);
  return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio.get());
}

// A failed parse is reported as "authority certificate", since this is used only to read the
// authority back from PEM.
X509Ptr ReadCert(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  Check(cert != nullptr, "authority certificate");
  return cert;
}

PkeyPtr ReadKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  Check(key != nullptr, "authority key");
  return key;
}

}  // namespace

// The empty names and the null issuer choose the self-signed CA branch of MakeCert.
CertAndKey MakeAuthority(const std::string& common_name, long serial) {
  PkeyPtr key = NewKey();
  X509Ptr cert = MakeCert(key.get(), common_name, serial, nullptr, nullptr, "", 3650);
  return {CertPem(cert.get()), KeyPem(key.get())};
}

// The authority is re-parsed from PEM on every call, so callers only ever keep strings.
CertAndKey MakeServerCert(const CertAndKey& authority, const std::string& common_name, long serial,
                          const std::string& names, long days) {
  X509Ptr ca = ReadCert(authority.cert_pem);
  PkeyPtr ca_key = ReadKey(authority.key_pem);
  PkeyPtr key = NewKey();
  X509Ptr cert = MakeCert(key.get(), common_name, serial, ca.get(), ca_key.get(), names, days);
  return {CertPem(cert.get()), KeyPem(key.get())};
}

}  // namespace local_ca
