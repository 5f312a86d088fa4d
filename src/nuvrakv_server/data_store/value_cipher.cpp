#include "src/nuvrakv_server/data_store/value_cipher.h"

#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

#include "common/fatal.h"
#include "common/try.h"
#include "src/nuvrakv_server/data_store/base64.h"

namespace nuvrakv {
namespace {

constexpr std::size_t kNonceBytes = crypto_aead_chacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_chacha20poly1305_ietf_ABYTES;
// One text for every AEAD failure: it tells nothing about the fault.
constexpr std::string_view kAeadFailure = "aead::Error";

static_assert(kNonceBytes == 12 && kTagBytes == 16);
static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == 32 && crypto_hash_sha256_BYTES == 32);

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) common::fatal_error("libsodium could not be initialised");
}

using Nonce = std::array<std::uint8_t, kNonceBytes>;

// A working copy of the key that is wiped on every path.
class KeyCopy {
 public:
  explicit KeyCopy(const CipherKey& key) : key_(key) {}
  ~KeyCopy() { sodium_memzero(key_.data(), key_.size()); }
  KeyCopy(const KeyCopy&) = delete;
  KeyCopy& operator=(const KeyCopy&) = delete;
  const std::uint8_t* data() const { return key_.data(); }

 private:
  CipherKey key_;
};

// A fresh random nonce. The bytes come from the system's generator a block at
// a time, one call per 340 nonces instead of one per value (the call was a
// system call on every write); each thread draws from its own block and
// hands out every byte once.
Nonce random_nonce() {
  constexpr std::size_t kBlock = 340 * kNonceBytes;
  thread_local std::array<std::uint8_t, kBlock> block;
  thread_local std::size_t used = kBlock;
  if (used == kBlock) {
    randombytes_buf(block.data(), block.size());
    used = 0;
  }
  Nonce nonce;
  std::memcpy(nonce.data(), block.data() + used, nonce.size());
  used += nonce.size();
  return nonce;
}

// Enciphers `plain` in its own buffer and writes the Base64 text of nonce,
// ciphertext and tag from there, so a value is held at most twice: as its
// bytes and as their text.
BackendResult<std::string> seal(const CipherKey& key, const Nonce& nonce, std::string plain) {
  if (plain.size() > crypto_aead_chacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return std::unexpected(BackendError::message(fmt::format("Encryption failed: {}", kAeadFailure)));
  }
  KeyCopy working(key);
  auto* body = reinterpret_cast<unsigned char*>(plain.data());
  std::array<std::uint8_t, kTagBytes> tag;
  if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, tag.data(), nullptr, body, plain.size(), nullptr, 0,
                                                         nullptr, nonce.data(), working.data()) != 0) {
    return std::unexpected(BackendError::message(fmt::format("Encryption failed: {}", kAeadFailure)));
  }
  // The nonce and the body up to a multiple of 3 bytes encode on their own;
  // the body's last bytes and the tag end the text.
  static_assert(kNonceBytes % 3 == 0);
  const std::size_t whole = plain.size() - plain.size() % 3;
  std::array<std::uint8_t, 2 + kTagBytes> end;
  const std::size_t left = plain.size() - whole;
  std::memcpy(end.data(), body + whole, left);
  std::memcpy(end.data() + left, tag.data(), kTagBytes);
  std::string text(base64_encoded_size(kNonceBytes + plain.size() + kTagBytes), '\0');
  char* out = text.data();
  base64_encode_into(nonce.data(), kNonceBytes, out);
  out += base64_encoded_size(kNonceBytes);
  base64_encode_into(body, whole, out);
  out += base64_encoded_size(whole);
  base64_encode_into(end.data(), left + kTagBytes, out);
  return text;
}

// The first ill-formed sequence of `bytes`, described as a reply shows it;
// absent for well-formed UTF-8. A sequence cut off by the end is
// "incomplete"; otherwise the description counts the bytes that began a
// valid sequence before the fault.
std::optional<std::string> utf8_fault(const std::uint8_t* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t low = 0x80, high = 0xBF;  // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= size) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      const std::uint8_t b = bytes[i + k];
      const bool fits = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
      if (!fits) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += width;
  }
  return std::nullopt;
}

template <class Encrypt>
BackendResult<std::vector<std::string>> transform_all(std::vector<std::string> texts, Encrypt&& transform) {
  for (std::string& text : texts) {
    ASSIGN_OR_RETURN(text, transform(text));
  }
  return texts;
}

}  // namespace

CipherKey derive_cipher_key(std::string_view key_text) {
  ensure_sodium();
  CipherKey key{};
  crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(key_text.data()), key_text.size());
  return key;
}

BackendResult<std::string> encrypt_value(const CipherKey& key, std::string plain) {
  ensure_sodium();
  return seal(key, random_nonce(), std::move(plain));
}

BackendResult<std::string> encrypt_deterministic(const CipherKey& key, std::string_view plain) {
  ensure_sodium();
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, key.data(), key.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(plain.data()), plain.size());
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256_final(&state, digest.data());
  sodium_memzero(&state, sizeof state);
  Nonce nonce;
  std::memcpy(nonce.data(), digest.data(), nonce.size());
  return seal(key, nonce, std::string(plain));
}

// The ciphertext is decoded into the buffer that becomes the plain text and
// deciphered there.
BackendResult<std::string> decrypt_value(const CipherKey& key, std::string_view cipher_text) {
  ensure_sodium();
  auto sealed = base64_decoded_size(cipher_text);
  if (!sealed) return std::unexpected(BackendError::message("Base64 decode failed: " + sealed.error()));
  if (*sealed < kNonceBytes) return std::unexpected(BackendError::message("Ciphertext too short"));
  const std::size_t body = *sealed - kNonceBytes;
  if (body < kTagBytes) {
    return std::unexpected(BackendError::message(fmt::format("Decryption failed: {}", kAeadFailure)));
  }
  constexpr std::size_t kNonceSymbols = base64_encoded_size(kNonceBytes);
  Nonce nonce;
  base64_decode_into(cipher_text.substr(0, kNonceSymbols), nonce.data());
  std::string plain(body, '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(plain.data());
  base64_decode_into(cipher_text.substr(kNonceSymbols), bytes);
  const std::size_t length = body - kTagBytes;
  KeyCopy working(key);
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(bytes, nullptr, bytes, length, bytes + length, nullptr, 0,
                                                         nonce.data(), working.data()) != 0) {
    return std::unexpected(BackendError::message(fmt::format("Decryption failed: {}", kAeadFailure)));
  }
  plain.resize(length);
  if (auto fault = utf8_fault(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size())) {
    return std::unexpected(BackendError::message("Invalid UTF-8: " + *fault));
  }
  return plain;
}

BackendResult<std::vector<std::string>> encrypt_values(const CipherKey& key, std::vector<std::string> plain) {
  return transform_all(std::move(plain), [&](std::string& text) { return encrypt_value(key, std::move(text)); });
}

BackendResult<std::vector<std::string>> encrypt_members(const CipherKey& key, std::vector<std::string> plain) {
  return transform_all(std::move(plain), [&](const std::string& text) { return encrypt_deterministic(key, text); });
}

BackendResult<std::vector<std::string>> decrypt_values(const CipherKey& key, std::vector<std::string> cipher_texts) {
  return transform_all(std::move(cipher_texts), [&](const std::string& text) { return decrypt_value(key, text); });
}

BackendResult<std::vector<std::optional<std::string>>> decrypt_optionals(
    const CipherKey& key, std::vector<std::optional<std::string>> cipher_texts) {
  for (auto& text : cipher_texts) {
    ASSIGN_OR_RETURN(text, decrypt_optional(key, std::move(text)));
  }
  return cipher_texts;
}

BackendResult<std::optional<std::string>> decrypt_optional(const CipherKey& key, std::optional<std::string> cipher_text) {
  if (!cipher_text) return std::nullopt;
  return decrypt_value(key, *cipher_text);
}

}  // namespace nuvrakv
