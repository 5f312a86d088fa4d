#include <gtest/gtest.h>

#include <set>

#include "src/nuvrakv_server/server/access/ed25519.h"
#include "src/nuvrakv_server/server/access/secret_digest.h"

namespace nuvrakv::server {
namespace {

// RFC 8032's first test key; the signatures were made with an independent
// implementation over the 64 characters of `challenge`.
constexpr std::string_view pubkey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view challenge = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr std::string_view signature_of_text =
    "34869672d0f579177eaaabda5975a13108a9a1960f174fefce30f317604be000e73c3a23f8d8c671b10ace104d2cde10592b35314a5df68a"
    "cf62d32a3047e804";
constexpr std::string_view signature_of_raw_bytes =
    "8a6b779d5af016210231d42c4cc23b90cea340a800e6691922903685e9fce1c625e1ba78b5970232a6648a916539468188d69f168ad5cd7b"
    "09fdd76081ca870a";
// The same signature with S + L in place of S: the equation still holds,
// but S is not below the group order.
constexpr std::string_view signature_with_large_s =
    "34869672d0f579177eaaabda5975a13108a9a1960f174fefce30f317604be000d4103080123cd9c987a7c5b32b26bd25592b35314a5df68a"
    "cf62d32a3047e814";

bool verifies(std::string_view key, std::string_view signature, std::string_view message) {
  return verify_ed25519(*decode_public_key(key), *decode_signature(signature), message);
}

TEST(Ed25519, VerifiesTheChallengeTextAsSigned) {
  EXPECT_TRUE(verifies(pubkey, signature_of_text, challenge));
  EXPECT_TRUE(verifies("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A", signature_of_text,
                       challenge));
  EXPECT_FALSE(verifies(pubkey, signature_of_raw_bytes, challenge));
  EXPECT_FALSE(verifies(pubkey, signature_with_large_s, challenge));
  EXPECT_FALSE(verifies(pubkey, signature_of_text, "00112233445566778899aabbccddeeff00112233445566778899aabbccddeefe"));
  // Not a point of the curve.
  EXPECT_FALSE(verifies("0200000000000000000000000000000000000000000000000000000000000000", signature_of_text,
                        challenge));
}

TEST(Ed25519, HexForms) {
  EXPECT_TRUE(is_public_key_text(pubkey));
  EXPECT_TRUE(is_public_key_text(std::string(64, 'F')));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                 std::string(62, 'a') + " a", std::string()}) {
    EXPECT_FALSE(is_public_key_text(bad)) << bad;
  }
  EXPECT_TRUE(decode_signature(signature_of_text));
  EXPECT_FALSE(decode_signature(signature_of_text.substr(1)));
  EXPECT_FALSE(decode_signature(std::string(signature_of_text.substr(1)) + "x"));
}

TEST(Ed25519, AKeysTextIsTakenInLowerCaseAndNothingElseIs) {
  const std::string upper = "D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A";
  EXPECT_EQ(canonical_key_text(upper), pubkey);
  EXPECT_EQ(canonical_key_text(pubkey), pubkey);
  for (const std::string& other : {upper.substr(1), upper + "A", "G" + upper.substr(1), std::string("user:Name"),
                                   std::string("ABC")}) {
    EXPECT_EQ(canonical_key_text(other), other);
  }
}

TEST(Ed25519, RandomTextsAreLowerCaseHexAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string text = random_hex_32();
    EXPECT_EQ(text.size(), 64u);
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 100u);
}

// The digest is HMAC-SHA-256 under SHA-256("nuvrakv secret digest key v1:"
// + master key), checked against an independent implementation.
TEST(SecretDigest, KeyedByTheMasterKey) {
  const auto key = SecretDigestKey::derive("master-key");
  EXPECT_EQ(key.hash_secret("e2e-admin-secret"), "71f57de964acbd349d5a1d0f64b2d58ab5e512c4c68e814e13fd1b004b9697b2");
  EXPECT_NE(SecretDigestKey::derive("master-keY").hash_secret("e2e-admin-secret"), key.hash_secret("e2e-admin-secret"));
  // Secrets are taken byte for byte: no trimming, no change of case.
  EXPECT_NE(key.hash_secret("e2e-admin-secret "), key.hash_secret("e2e-admin-secret"));
  EXPECT_NE(key.hash_secret("E2E-admin-secret"), key.hash_secret("e2e-admin-secret"));
  // Never the plain digest of the secret.
  EXPECT_NE(key.hash_secret("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace nuvrakv::server
