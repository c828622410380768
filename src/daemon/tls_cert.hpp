#pragma once
// The settings site's certificate and key beside config.json.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace korvendal::daemon {

struct CertPair {
  std::string cert_pem;
  std::string key_pem;
};

// Reuses both files when both exist; otherwise makes a new self-signed P-256 certificate
// for `names` (DNS names), writes both (the key readable by its owner only, each file
// replaced atomically) and returns the new texts. Errors are the cause's own text.
std::expected<CertPair, std::string> tls_load_or_create_cert(const std::string& cert_path,
                                                             const std::string& key_path,
                                                             const std::vector<std::string>& names);

// A new self-signed certificate (ecdsa-with-SHA256, valid 1975-01-01 to 4096-01-01) with
// the names as subject alternative DNS names, and its PKCS#8 key, both PEM.
std::expected<CertPair, std::string> generate_self_signed(const std::vector<std::string>& names);

}  // namespace korvendal::daemon
