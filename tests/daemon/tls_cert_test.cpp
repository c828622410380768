#include "daemon/tls_cert.hpp"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "harness.hpp"

namespace korvendal::daemon {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> parse_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(x);
}

std::unique_ptr<EVP_PKEY, PkeyFree> parse_key(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<EVP_PKEY, PkeyFree>(k);
}

TEST(SelfSigned, CertificateForLocalhost) {
  auto pair = generate_self_signed({"localhost"});
  ASSERT_TRUE(pair) << pair.error();
  EXPECT_TRUE(pair->key_pem.starts_with("-----BEGIN PRIVATE KEY-----"));  // PKCS#8
  auto cert = parse_cert(pair->cert_pem);
  auto key = parse_key(pair->key_pem);
  ASSERT_TRUE(cert && key);

  // The key pair belongs together and the certificate signs itself.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  char group[64] = {};
  size_t len = 0;
  ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), "group", group, sizeof group, &len), 1);
  EXPECT_STREQ(group, "prime256v1");

  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_NE(X509_check_host(cert.get(), "example.org", 0, 0, nullptr), 1);

  ASN1_TIME* from = ASN1_TIME_new();
  ASN1_TIME* to = ASN1_TIME_new();
  ASN1_TIME_set_string(from, "19750101000000Z");
  ASN1_TIME_set_string(to, "40960101000000Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notBefore(cert.get()), from), 0);
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert.get()), to), 0);
  ASN1_TIME_free(from);
  ASN1_TIME_free(to);
}

// A real TLS handshake: a client that trusts only cert.pem and checks the host name.
TEST(SelfSigned, TlsClientAcceptsItForLocalhostOnly) {
  auto pair = generate_self_signed({"localhost"});
  ASSERT_TRUE(pair);
  // A refused handshake may write its alert to a closed socket.
  std::signal(SIGPIPE, SIG_IGN);
  auto handshake = [&](const char* host) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    auto cert = parse_cert(pair->cert_pem);
    auto key = parse_key(pair->key_pem);
    SSL_CTX_use_certificate(server_ctx, cert.get());
    SSL_CTX_use_PrivateKey(server_ctx, key.get());
    SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx), cert.get());
    SSL_CTX_set_verify(client_ctx, SSL_VERIFY_PEER, nullptr);
    SSL* server = SSL_new(server_ctx);
    SSL* client = SSL_new(client_ctx);
    SSL_set_fd(server, sv[0]);
    SSL_set_fd(client, sv[1]);
    SSL_set_tlsext_host_name(client, host);
    SSL_set1_host(client, host);
    std::thread t([&] {
      (void)SSL_accept(server);
      ::shutdown(sv[0], SHUT_RDWR);
    });
    const bool ok = SSL_connect(client) == 1 && SSL_get_verify_result(client) == X509_V_OK;
    ::shutdown(sv[1], SHUT_RDWR);
    t.join();
    SSL_free(server);
    SSL_free(client);
    SSL_CTX_free(server_ctx);
    SSL_CTX_free(client_ctx);
    ::close(sv[0]);
    ::close(sv[1]);
    return ok;
  };
  EXPECT_TRUE(handshake("localhost"));
  EXPECT_FALSE(handshake("korvendal.example"));
}

TEST(CertFiles, CreatedOnceThenReused) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path() / "etc" / "korvendal";
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  auto first = tls_load_or_create_cert(cert, key, {"localhost"});
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(slurp(cert), first->cert_pem);
  EXPECT_EQ(slurp(key), first->key_pem);

  auto second = tls_load_or_create_cert(cert, key, {"localhost"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cert_pem, first->cert_pem);
  EXPECT_EQ(second->key_pem, first->key_pem);
}

TEST(CertFiles, OneMissingFileRenewsBoth) {
  testing::TempDir tmp;
  const std::string cert = (tmp.path() / "cert.pem").string();
  const std::string key = (tmp.path() / "key.pem").string();
  auto first = tls_load_or_create_cert(cert, key, {"localhost"});
  ASSERT_TRUE(first);
  fs::remove(key);
  auto second = tls_load_or_create_cert(cert, key, {"localhost"});
  ASSERT_TRUE(second);
  EXPECT_NE(second->cert_pem, first->cert_pem);
  EXPECT_EQ(slurp(cert), second->cert_pem);
  EXPECT_EQ(slurp(key), second->key_pem);
  auto c = parse_cert(second->cert_pem);
  auto k = parse_key(second->key_pem);
  EXPECT_EQ(X509_check_private_key(c.get(), k.get()), 1);
}

TEST(CertFiles, ExistingFilesAreNotExamined) {
  testing::TempDir tmp;
  const fs::path cert = tmp.path() / "cert.pem", key = tmp.path() / "key.pem";
  std::ofstream(cert) << "kein PEM";
  std::ofstream(key) << "auch nicht";
  auto pair = tls_load_or_create_cert(cert.string(), key.string(), {"localhost"});
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->cert_pem, "kein PEM");
  EXPECT_EQ(pair->key_pem, "auch nicht");
}

TEST(CertFiles, ReadAndWriteFailures) {
  testing::TempDir tmp;
  const fs::path cert = tmp.path() / "cert.pem", key = tmp.path() / "key.pem";
  std::ofstream(cert) << "x";
  std::ofstream(key) << "\xff\xfe";
  EXPECT_EQ(tls_load_or_create_cert(cert.string(), key.string(), {"localhost"}).error(),
            "stream did not contain valid UTF-8");
  // The folder cannot be created below a file.
  const fs::path blocked = tmp.path() / "cert.pem" / "sub";
  auto r = tls_load_or_create_cert((blocked / "cert.pem").string(), (blocked / "key.pem").string(),
                                   {"localhost"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("kein Ordner"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace korvendal::daemon
