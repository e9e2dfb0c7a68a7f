// Certificates for the local servers (the stand-in of the maker's services, the test servers): an
// authority and server certificates signed by it, EC P-256 keys, made in memory. Throws
// std::runtime_error when OpenSSL fails.
#pragma once

#include <string>

namespace local_ca {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed authority.
CertAndKey MakeAuthority(const std::string& common_name, long serial);

// A server certificate signed by `authority`, for the subject alternative names `names`
// ("DNS:localhost,IP:127.0.0.1,IP:::1"), valid from an hour ago for `days`.
CertAndKey MakeServerCert(const CertAndKey& authority, const std::string& common_name, long serial,
                          const std::string& names, long days);

// The default names of a server on this machine.
inline constexpr const char kLocalNames[] = "DNS:localhost,IP:127.0.0.1,IP:::1";

}  // namespace local_ca
