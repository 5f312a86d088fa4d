#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace nuvrakv::server {

// The key under which secrets are digested, derived from the master key
// text. Digests name the fields of "admin:secrets", and record keys are not
// enciphered: keyed digests keep a copy of DB0's file from being searched
// for guessed secrets without the master key.
class SecretDigestKey {
 public:
  // SHA-256 of a fixed label followed by the master key text.
  static SecretDigestKey derive(std::string_view master_key);
  ~SecretDigestKey();
  SecretDigestKey(const SecretDigestKey& other) = default;
  SecretDigestKey& operator=(const SecretDigestKey& other) = default;

  // HMAC-SHA-256 of the secret's bytes as received, as 64 lower-case hex
  // characters.
  std::string hash_secret(std::string_view secret) const;

 private:
  SecretDigestKey() = default;
  std::array<std::uint8_t, 32> key_{};
};

// Lower-case hexadecimal of `bytes`, two characters per byte, high nibble first.
std::string to_hex(const std::uint8_t* bytes, std::size_t size);

}  // namespace nuvrakv::server
