#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrakv::server {

using PublicKeyBytes = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

// Whether `text` is exactly 64 hexadecimal digits of either case: the form
// of a public key.
bool is_public_key_text(std::string_view text);

// A public key's text in lower case, the one form keys are stored and
// compared in, as one key is one key whatever the case of its digits; any
// other text unchanged, so names keep their case.
std::string canonical_key_text(std::string_view text);

// The bytes of a hexadecimal text of exactly twice N characters.
std::optional<PublicKeyBytes> decode_public_key(std::string_view text);
std::optional<SignatureBytes> decode_signature(std::string_view text);

// Whether `signature` is the key's Ed25519 signature (pure, no context) of
// the message bytes. Non-canonical encodings and small-order keys fail.
bool verify_ed25519(const PublicKeyBytes& key, const SignatureBytes& signature, std::string_view message);

// 32 bytes from the system's secure random source, as 64 lower-case hex
// characters: the form of challenges and tokens.
std::string random_hex_32();

}  // namespace nuvrakv::server
