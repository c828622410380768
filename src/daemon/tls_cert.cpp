/*
 * Hands back a certificate and its private key as PEM text, read from two files when both are
 * there, otherwise made with OpenSSL and written to those files. Loading and creating end in the
 * same CertPair, so a caller need not know which of them happened. The OpenSSL objects that live
 * through the whole generation sit in owning pointers, so an early error return frees them.
 * Failures travel as plain text: OpenSSL's through openssl_error, those of opening and reading
 * through os_failure_text.
 */
#include "daemon/tls_cert.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "util/atomic_file.hpp"
#include "util/failure.hpp"
#include "util/process.hpp"
#include "util/unicode.hpp"

namespace korvendal::daemon {

namespace {

// F has to return void, which is why BIOs are freed with BIO_free_all and not with BIO_free, whose
// int result would not fit.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

// Reports the oldest entry of the thread's OpenSSL error queue, then empties the queue so that a
// later failure is not reported with what is left of this one. With an empty queue only `what`
// comes back.
std::string openssl_error(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// The data pointer belongs to the BIO, so the text is copied out while the BIO still exists.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// stat follows symbolic links: a link whose target is gone counts as absent, while a directory
// counts as present and fails only in read_text.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::expected<std::string, std::string> read_text(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(util::os_failure_text(errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause is kept first.
      const int e = errno;
      ::close(fd);
      return std::unexpected(util::os_failure_text(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, since a character of several bytes may be split between two reads.
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace

std::expected<CertPair, std::string> generate_self_signed(const std::vector<std::string>& names) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return std::unexpected(openssl_error("Schlüssel erzeugen"));

  X509Ptr cert(X509_new());
  if (!cert) return std::unexpected(openssl_error("Zertifikat anlegen"));
  X509_set_version(cert.get(), X509_VERSION_3);

  // A random positive serial of 127 bits.
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
  if (!serial || !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return std::unexpected(openssl_error("Seriennummer"));
  }
  // This setter picks the encoding certificates require for the year: 1975 is stored as UTCTime,
  // 4096, being past 2049, as GeneralizedTime.
  if (!ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), "19750101000000Z") ||
      !ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), "40960101000000Z")) {
    return std::unexpected(openssl_error("Gültigkeit"));
  }
  // The subject belongs to the certificate and must not be freed here. Setting the same name as
  // issuer is what self-signing calls for.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (!X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>("korvendal"), -1, -1, 0) ||
      !X509_set_issuer_name(cert.get(), subject) || !X509_set_pubkey(cert.get(), key.get())) {
    return std::unexpected(openssl_error("Zertifikatsname"));
  }

  NamesPtr alt(sk_GENERAL_NAME_new_null());
  for (const auto& name : names) {
    GENERAL_NAME* gn = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    // Until they are joined below, nothing owns these two objects, so a failure has to free each
    // by hand; both free functions accept null.
    if (gn == nullptr || ia5 == nullptr ||
        !ASN1_STRING_set(ia5, name.data(), static_cast<int>(name.size()))) {
      GENERAL_NAME_free(gn);
      ASN1_IA5STRING_free(ia5);
      return std::unexpected(openssl_error("Alternativname"));
    }
    // set0 passes ia5 to gn, and gn in turn goes to the stack, so freeing `alt` releases them all.
    GENERAL_NAME_set0_value(gn, GEN_DNS, ia5);
    sk_GENERAL_NAME_push(alt.get(), gn);
  }
  if (!X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT)) {
    return std::unexpected(openssl_error("Alternativnamen"));
  }
  // The signature covers the fields and extensions, so it comes after the last change to the
  // certificate.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) {
    return std::unexpected(openssl_error("Zertifikat signieren"));
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given: the key text is unencrypted, and its file gets mode
  // 0600 for that reason.
  if (!cert_bio || !key_bio || !PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return std::unexpected(openssl_error("PEM schreiben"));
  }
  return CertPair{bio_text(cert_bio.get()), bio_text(key_bio.get())};
}

std::expected<CertPair, std::string> tls_load_or_create_cert(
    const std::string& cert_path, const std::string& key_path,
    const std::vector<std::string>& names) {
  // Certificate and key must match, so one file alone is not used: if either is missing, both are
  // made anew. A file that exists but cannot be read, or is not UTF-8, is an error and stays as it
  // is.
  if (exists(cert_path) && exists(key_path)) {
    auto cert = read_text(cert_path);
    if (!cert) return std::unexpected(cert.error());
    auto key = read_text(key_path);
    if (!key) return std::unexpected(key.error());
    return CertPair{std::move(*cert), std::move(*key)};
  }
  auto made = generate_self_signed(names);
  if (!made) return made;
  if (auto dir = util::create_parent_dirs(cert_path); !dir) return std::unexpected(dir.error());
  if (auto w = util::write_file_atomic(cert_path, made->cert_pem, 0644); !w) {
    return std::unexpected(w.error());
  }
  if (auto w = util::write_file_atomic(key_path, made->key_pem, 0600); !w) {
    return std::unexpected(w.error());
  }
  return made;
}

}  // namespace korvendal::daemon
