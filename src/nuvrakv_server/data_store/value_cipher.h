#pragma once

// The cipher of stored values: ChaCha20-Poly1305 (IETF, 12-byte nonce, no
// associated data) under a database's 32-byte key, written as padded
// standard Base64 of nonce || ciphertext || tag. The only user of the AEAD.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/nuvrakv_server/backend/backend_error.h"

namespace nuvrakv {

using CipherKey = std::array<std::uint8_t, 32>;

// SHA-256 of the key text's bytes: a database's cipher key.
CipherKey derive_cipher_key(std::string_view key_text);

// A fresh random nonce per call. The plain text is enciphered in its own
// buffer, so a caller that moves it in holds a big value only twice.
BackendResult<std::string> encrypt_value(const CipherKey& key, std::string plain);
// The nonce is the first 12 bytes of SHA-256(key || plain): one text always
// gives the same cipher text under one key (set members are found by it).
BackendResult<std::string> encrypt_deterministic(const CipherKey& key, std::string_view plain);
// Fails with "Base64 decode failed: ...", "Ciphertext too short",
// "Decryption failed: ..." or "Invalid UTF-8: ..." (Message).
BackendResult<std::string> decrypt_value(const CipherKey& key, std::string_view cipher_text);

// The same over lists, in order; the first failure fails the whole list.
BackendResult<std::vector<std::string>> encrypt_values(const CipherKey& key, std::vector<std::string> plain);
BackendResult<std::vector<std::string>> encrypt_members(const CipherKey& key, std::vector<std::string> plain);
BackendResult<std::vector<std::string>> decrypt_values(const CipherKey& key, std::vector<std::string> cipher_texts);
BackendResult<std::vector<std::optional<std::string>>> decrypt_optionals(
    const CipherKey& key, std::vector<std::optional<std::string>> cipher_texts);
BackendResult<std::optional<std::string>> decrypt_optional(const CipherKey& key,
                                                           std::optional<std::string> cipher_text);

}  // namespace nuvrakv
