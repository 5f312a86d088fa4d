/*
 * Exercises value encryption and strict Base64 through their public functions. Fixed vectors pin
 * the key derivation and the deterministic form, while round trips and length checks cover the
 * randomly nonced form. The failure tests compare whole error texts, so rewording a message breaks
 * them. Most cases share one key derived before the tests run.
 */
#include "src/nuvrakv_server/data_store/value_cipher.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "src/nuvrakv_server/data_store/base64.h"

namespace nuvrakv {
namespace {

std::string hex(const CipherKey& key) {
  std::string out;
  for (auto b : key) out += fmt::format("{:02x}", b);
  return out;
}

// A success is turned into text too, so a case that wrongly decrypts shows its plain text in the
// mismatch.
std::string failure(const BackendResult<std::string>& result) { return result ? "<ok: " + *result + ">" : result.error().text(); }

const CipherKey key = derive_cipher_key("vector key");

// Vectors made with Python's `cryptography` (ChaCha20Poly1305, no associated
// data) under SHA-256 of the key text.
TEST(ValueCipher, MatchesAnIndependentImplementation) {
  EXPECT_EQ(hex(derive_cipher_key("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(key), "cc7d03253da31f992f76b1a1b99f3e0324c5c926d4a48eec28a92a4ccc3ed55f");
  EXPECT_EQ(encrypt_deterministic(key, "héllo wörld").value(), "wvKWYYYrV9dTRjudaGA1mIqdHKHjQSb0SdiYzs/LxeCwOiBGVR0i248=");
  EXPECT_EQ(decrypt_value(key, "wvKWYYYrV9dTRjudaGA1mIqdHKHjQSb0SdiYzs/LxeCwOiBGVR0i248=").value(), "héllo wörld");
  // These 40 characters hold 28 bytes, a 12-byte nonce and a 16-byte tag, so the plain text is
  // empty.
  EXPECT_EQ(decrypt_value(key, "AAAAAAAAAAAAAAAAnlPQfuZ/M8C5c6EBNIG6gQ==").value(), "");
}

TEST(ValueCipher, RandomNoncesDeterministicMembersAndLengths) {
  auto first = encrypt_value(key, "same").value();
  auto second = encrypt_value(key, "same").value();
  EXPECT_NE(first, second);
  EXPECT_EQ(decrypt_value(key, first).value(), "same");
  EXPECT_EQ(decrypt_value(key, second).value(), "same");
  EXPECT_EQ(encrypt_deterministic(key, "m").value(), encrypt_deterministic(key, "m").value());
  EXPECT_NE(encrypt_deterministic(key, "m").value(), encrypt_deterministic(derive_cipher_key("other"), "m").value());
  for (std::size_t n : {0u, 1u, 2u, 3u, 100u}) {
    const auto text = encrypt_value(key, std::string(n, 'x')).value();
    // Nonce and tag add 28 bytes, and Base64 rounds up to whole quads: n = 2 gives 32 / 3 * 4 =
    // 40, n = 3 gives 44.
    EXPECT_EQ(text.size(), (n + 28 + 2) / 3 * 4) << n;
    EXPECT_EQ(text.find(':'), std::string::npos);
  }
  // The empty text: 28 bytes, so the last quad holds one byte and two "=".
  EXPECT_TRUE(encrypt_value(key, "").value().ends_with("=="));
}

TEST(ValueCipher, DecryptionFailuresNameTheirCause) {
  // Long enough for a nonce but not for a whole tag, so the failure comes from the AEAD; the
  // 11-byte case below is "too short".
  const std::string twenty_zero_bytes = base64_encode(std::vector<std::uint8_t>(20).data(), 20);
  struct Case {
    std::string stored;
    std::string error;
  };
  // A length of 4k + 1 can end no quad, hence 5 and 13 fail on length. In "AB==" the B carries the
  // value 1 in bits that must be zero.
  const std::vector<Case> cases = {
      {"12345", "Base64 decode failed: Invalid input length: 5"},
      {"ab$d", "Base64 decode failed: Invalid symbol 36, offset 2."},
      {"ab=d", "Base64 decode failed: Invalid symbol 61, offset 2."},
      {"abc", "Base64 decode failed: Invalid padding"},
      {"abc==", "Base64 decode failed: Invalid padding"},
      {"AB==", "Base64 decode failed: Invalid last symbol 66, offset 1."},
      {"1700000000000", "Base64 decode failed: Invalid input length: 13"},
      {"", "Ciphertext too short"},
      {"AAAAAAAAAAAAAAA=", "Ciphertext too short"},
      {twenty_zero_bytes, "Decryption failed: aead::Error"},
      {encrypt_value(derive_cipher_key("another key"), "v").value(), "Decryption failed: aead::Error"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(decrypt_value(key, c.stored)), c.error) << c.stored;
}

TEST(ValueCipher, DecryptedBytesMustBeUtf8) {
  struct Case {
    std::string plain;
    std::string fault;
  };
  // The count covers the bytes that were valid so far: f0 9f then 28 gives 2, while a0 may not
  // follow ed, which gives 1.
  const std::vector<Case> cases = {
      {"\xff", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"a\xe2\x28", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"ab\xf0\x9f\x28", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ok\xf0\x9f\x98", "incomplete utf-8 byte sequence from index 2"},
  };
  for (const auto& c : cases) {
    // Encryption accepts arbitrary bytes; only decryption checks for UTF-8.
    EXPECT_EQ(failure(decrypt_value(key, encrypt_value(key, c.plain).value())), "Invalid UTF-8: " + c.fault);
  }
  EXPECT_EQ(decrypt_value(key, encrypt_value(key, "日本語 \xf0\x9f\x98\x80").value()).value(), "日本語 \xf0\x9f\x98\x80");
}

TEST(Base64, RoundTripsEveryLength) {
  std::vector<std::uint8_t> bytes;
  for (int n = 0; n < 70; ++n) {
    auto text = base64_encode(bytes.data(), bytes.size());
    // Compared before the push, so lengths 0 to 69 are covered, with all three padding forms.
    EXPECT_EQ(base64_decode(text).value(), bytes) << text;
    bytes.push_back(static_cast<std::uint8_t>(n * 37));
  }
}

}  // namespace
}  // namespace nuvrakv
