/*
 * Turns the master key into a digest key, and secrets into hexadecimal HMACs under that key. The
 * same master key and secret give the same text each time, which lets a digest serve for lookups.
 * Hash states and keys are wiped with `sodium_memzero`, which the compiler does not remove as it
 * may a plain memset.
 */
#include "src/nuvrakv_server/server/access/secret_digest.h"

#include <sodium.h>

namespace nuvrakv::server {
namespace {

// Fixed: changing it makes every stored secret digest unusable.
constexpr std::string_view digest_key_label = "nuvrakv secret digest key v1:";

}  // namespace

SecretDigestKey SecretDigestKey::derive(std::string_view master_key) {
  SecretDigestKey derived;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  // The label goes in first, so the result differs from a plain SHA-256 of the master key.
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(digest_key_label.data()),
                            digest_key_label.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(master_key.data()), master_key.size());
  crypto_hash_sha256_final(&state, derived.key_.data());
  sodium_memzero(&state, sizeof state);
  return derived;
}

// Copies hold their own bytes, and each wipes its own.
SecretDigestKey::~SecretDigestKey() { sodium_memzero(key_.data(), key_.size()); }

std::string SecretDigestKey::hash_secret(std::string_view secret) const {
  std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key_.data(), key_.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_final(&state, mac.data());
  sodium_memzero(&state, sizeof state);
  return to_hex(mac.data(), mac.size());
}

std::string to_hex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(size * 2, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // For example, 0xa5 gives 'a' and then '5'.
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace nuvrakv::server
