/*
 * Turns a password into a salted Argon2id hash in PHC text form and checks a password against such
 * a text. The text carries variant, costs and salt, so checking needs no other state, and hashes
 * made with other costs still verify after the constants change.
 */
#include <argon2.h>
#include <sys/random.h>
#include <cerrno>
#include <string>

#include "config/config.hpp"
#include "util/failure.hpp"
#include "util/process.hpp"

namespace korvendal::config {

namespace {
constexpr std::uint32_t kTimeCost = 2;
constexpr std::uint32_t kMemoryKib = 19456;
constexpr std::uint32_t kParallelism = 1;
constexpr std::size_t kSaltLen = 16;
constexpr std::size_t kHashLen = 32;
}  // namespace

std::expected<std::string, std::string> hash_password(std::string_view password) {
  unsigned char salt[kSaltLen];
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on from where the salt stops.
  while (got < kSaltLen) {
    ssize_t n = ::getrandom(salt + got, kSaltLen - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(util::os_failure_text(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string encoded(
      argon2_encodedlen(kTimeCost, kMemoryKib, kParallelism, kSaltLen, kHashLen, Argon2_id), '\0');
  int rc =
      argon2id_hash_encoded(kTimeCost, kMemoryKib, kParallelism, password.data(), password.size(),
                            salt, kSaltLen, kHashLen, encoded.data(), encoded.size());
  if (rc != ARGON2_OK) return std::unexpected(std::string(argon2_error_message(rc)));
  // The length from argon2_encodedlen includes the terminating NUL; without this cut it would stay
  // in the text, and verify_password_hash refuses a NUL.
  encoded.resize(encoded.find('\0'));
  return encoded;
}

bool verify_password_hash(std::string_view password, std::string_view hash) {
  // The variant comes from the PHC identifier; anything else is no Argon2 hash.
  argon2_type type;
  if (hash.starts_with("$argon2id$")) {
    type = Argon2_id;
  } else if (hash.starts_with("$argon2i$")) {
    type = Argon2_i;
  } else if (hash.starts_with("$argon2d$")) {
    type = Argon2_d;
  } else {
    return false;
  }
  // argon2_verify reads a C string and would ignore what follows a NUL.
  if (hash.find('\0') != std::string_view::npos) return false;
  const std::string encoded(hash);
  return argon2_verify(encoded.c_str(), password.data(), password.size(), type) == ARGON2_OK;
}

}  // namespace korvendal::config
