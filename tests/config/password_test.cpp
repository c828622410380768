/*
 * Covers hashing a password into a PHC string and verifying a password against one. Strings from
 * hash_password are checked for their parameters and layout, and strings built by encode supply
 * the other Argon2 variants and the raw material for damaged input. Verification takes variant and
 * parameters from the string and answers false when it cannot use it.
 */
#include <argon2.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"

using namespace korvendal::config;

namespace {

// A PHC string made with libargon2 directly, for the other variants.
std::string encode(argon2_type type, const std::string& password) {
  // A fixed salt and the low cost of one pass, 64 KiB and one lane keep the result repeatable and
  // quick.
  const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  std::string out(argon2_encodedlen(1, 64, 1, sizeof salt, 32, type), '\0');
  int rc = argon2_hash(1, 64, 1, password.data(), password.size(), salt, sizeof salt, nullptr, 32,
                       out.data(), out.size(), type, ARGON2_VERSION_13);
  // EXPECT is needed because a fatal ASSERT cannot be used in a function that returns a value.
  EXPECT_EQ(rc, ARGON2_OK);
  // The computed length includes the terminating NUL, which would otherwise stay in the string as
  // a character.
  out.resize(out.find('\0'));
  return out;
}

TEST(Password, HashThenVerify) {
  auto a = hash_password("Geheim ä €");
  ASSERT_TRUE(a) << a.error();
  EXPECT_THAT(*a, ::testing::StartsWith("$argon2id$v=19$m=19456,t=2,p=1$"));
  // 16 salt bytes and 32 hash bytes in unpadded Base64: 22 and 43 characters.
  const std::string tail = a->substr(std::string("$argon2id$v=19$m=19456,t=2,p=1$").size());
  EXPECT_EQ(tail.find('$'), 22u);
  EXPECT_EQ(tail.size(), 22u + 1 + 43);
  EXPECT_EQ(tail.find('='), std::string::npos);

  EXPECT_TRUE(verify_password_hash("Geheim ä €", *a));
  EXPECT_FALSE(verify_password_hash("Geheim ä", *a));
  EXPECT_FALSE(verify_password_hash("", *a));

  auto b = hash_password("Geheim ä €");
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);  // fresh salt each time

  auto empty = hash_password("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(verify_password_hash("", *empty));
}

TEST(Password, VariantComesFromTheString) {
  const std::string i = encode(Argon2_i, "pw");
  const std::string d = encode(Argon2_d, "pw");
  EXPECT_THAT(i, ::testing::StartsWith("$argon2i$v=19$m=64,t=1,p=1$"));
  EXPECT_TRUE(verify_password_hash("pw", i));
  EXPECT_TRUE(verify_password_hash("pw", d));
  EXPECT_FALSE(verify_password_hash("px", i));
  // The same parameters, salt and output under another variant's name do not verify.
  std::string relabelled = i;
  // Only the name changes, so verification now computes argon2id and gets a different hash.
  relabelled.replace(0, std::string("$argon2i$").size(), "$argon2id$");
  EXPECT_FALSE(verify_password_hash("pw", relabelled));
}

TEST(Password, GarbageIsFalse) {
  const std::string good = encode(Argon2_id, "pw");
  const std::string garbage[] = {
      "",
      "pw",
      "$argon2id$",
      "$argon2id$v=19$m=64,t=1,p=1$",
      "$argon2id$v=19$m=64,t=1,p=1$!!!$!!!",
      "$scrypt$ln=4,r=8,p=1$c2FsdHNhbHQ$aGFzaGhhc2g",
      "$ARGON2ID" + good.substr(9),
      good.substr(0, good.size() - 5),
      good + "x",
      std::string("$argon2id$\0", 11) + good.substr(10),
  };
  // Confirms the unedited string first, so the failures of its variations come from the edits.
  EXPECT_TRUE(verify_password_hash("pw", good));
  for (const auto& g : garbage) EXPECT_FALSE(verify_password_hash("pw", g)) << g;
}

}  // namespace
