/*
 * Converts keys and signatures between hexadecimal text and bytes, checks Ed25519 signatures and
 * draws random hex texts, with libsodium doing the cryptography. Text goes through decode_hex
 * first, so verify_ed25519 only sees arrays of the right length.
 */
#include "src/nuvrakv_server/server/access/ed25519.h"

#include <sodium.h>

#include "common/fatal.h"
#include "src/nuvrakv_server/server/access/secret_digest.h"

namespace nuvrakv::server {
namespace {

// Gives 0 to 15, as 'f' - 'a' + 10 = 15, or -1 for a character that is no hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex(std::string_view text) {
  // The exact length is checked first, which keeps both indexes below in range: 64 characters for
  // N = 32, 128 for N = 64.
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // The first digit of a pair is the high half: "af" gives 10 << 4 | 15 = 175.
    bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return bytes;
}

void ensure_sodium() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) common::fatal_error("libsodium could not be initialised");
}

}  // namespace

bool is_public_key_text(std::string_view text) { return decode_public_key(text).has_value(); }

std::string canonical_key_text(std::string_view text) {
  std::string canonical(text);
  if (!is_public_key_text(text)) return canonical;
  for (char& c : canonical) {
    // Decimal digits and lower-case letters need no change, so only A to F are touched.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return canonical;
}

std::optional<PublicKeyBytes> decode_public_key(std::string_view text) { return decode_hex<32>(text); }

std::optional<SignatureBytes> decode_signature(std::string_view text) { return decode_hex<64>(text); }

bool verify_ed25519(const PublicKeyBytes& key, const SignatureBytes& signature, std::string_view message) {
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), key.data()) == 0;
}

std::string random_hex_32() {
  ensure_sodium();
  std::array<std::uint8_t, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace nuvrakv::server
