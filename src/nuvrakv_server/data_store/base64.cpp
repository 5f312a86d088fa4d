/*
 * Encodes bytes to padded Base64 through libsodium, and decodes with its own table so that an
 * error can name the offending byte and offset. Decoding has two steps that share no state:
 * base64_decoded_size checks the whole text and returns the output size, then base64_decode_into
 * writes the bytes without checking anything. base64_decode runs both in that order, and a caller
 * that places the bytes itself must keep to it too.
 */
#include "src/nuvrakv_server/data_store/base64.h"

#include <array>

#include <fmt/format.h>
#include <sodium.h>

namespace nuvrakv {
namespace {

// Cannot clash with a real symbol, whose values run from 0 to 63.
constexpr std::uint8_t kNotSymbol = 0xFF;

// Filled at compile time: "A" is 0, "a" is 26, "/" is 63. "=" stays kNotSymbol, so padding ends
// the run of data symbols.
constexpr std::array<std::uint8_t, 256> kSymbolValues = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(kNotSymbol);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return values;
}();

// The cast keeps a byte of 0x80 or more from becoming a negative index where char is signed.
std::uint8_t value_of(char c) { return kSymbolValues[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(char c, std::size_t offset) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(static_cast<unsigned char>(c)), offset);
}

// The number of leading data symbols, or the error of a stray character.
std::expected<std::size_t, std::string> count_symbols(std::string_view text) {
  std::size_t symbols = 0;
  while (symbols < text.size() && value_of(text[symbols]) != kNotSymbol) ++symbols;
  if (symbols < text.size() && text[symbols] != '=') return std::unexpected(invalid_symbol(text[symbols], symbols));
  // "QQ=Q" fails on the "=" at offset 2, but "QQ=*" fails on the "*" at offset 3.
  for (std::size_t i = symbols; i < text.size(); ++i) {
    if (text[i] == '=') continue;
    // Padding followed by more data: the padding is what is out of place.
    if (value_of(text[i]) != kNotSymbol) return std::unexpected(invalid_symbol('=', symbols));
    return std::unexpected(invalid_symbol(text[i], i));
  }
  return symbols;
}

}  // namespace

std::string base64_encode(const std::uint8_t* bytes, std::size_t length) {
  std::string out(base64_encoded_size(length), '\0');
  // The NUL written after the characters lands on the string's own terminator.
  base64_encode_into(bytes, length, out.data());
  return out;
}

void base64_encode_into(const std::uint8_t* bytes, std::size_t length, char* out) {
  sodium_bin2base64(out, base64_encoded_size(length) + 1, bytes, length, sodium_base64_VARIANT_ORIGINAL);
}

std::expected<std::size_t, std::string> base64_decoded_size(std::string_view text) {
  auto counted = count_symbols(text);
  if (!counted) return std::unexpected(std::move(counted).error());
  const std::size_t symbols = *counted;
  const std::size_t tail = symbols % 4;
  if (tail == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));
  const std::size_t padding = text.size() - symbols;
  // A tail of 2 symbols needs two "=", a tail of 3 needs one, and whole quads need none.
  if (padding != (4 - tail) % 4) return std::unexpected(std::string("Invalid padding"));
  if (tail != 0) {
    // Two symbols carry 12 bits for one byte, leaving 4 over; three carry 18 for two bytes,
    // leaving 2. "QR==" is refused because "R" is 17, whose low four bits are not zero.
    const std::uint8_t unused_bits = tail == 2 ? 0x0F : 0x03;
    const char last = text[symbols - 1];
    if ((value_of(last) & unused_bits) != 0) {
      return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                         static_cast<unsigned>(static_cast<unsigned char>(last)), symbols - 1));
    }
  }
  return symbols * 3 / 4;
}

void base64_decode_into(std::string_view text, std::uint8_t* out) {
  std::size_t symbols = text.size();
  while (symbols > 0 && text[symbols - 1] == '=') --symbols;
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const std::uint32_t quad = (std::uint32_t{value_of(text[i])} << 18) | (std::uint32_t{value_of(text[i + 1])} << 12) |
                               (std::uint32_t{value_of(text[i + 2])} << 6) | value_of(text[i + 3]);
    *out++ = static_cast<std::uint8_t>(quad >> 16);
    *out++ = static_cast<std::uint8_t>(quad >> 8);
    *out++ = static_cast<std::uint8_t>(quad);
  }
  // The 2 or 3 symbols after the last quad: "QUI=" yields a byte after its second and third
  // symbol. Bits already written stay in the buffer, and the cast to one byte drops them.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (; i < symbols; ++i) {
    buffer = (buffer << 6) | value_of(text[i]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *out++ = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text) {
  auto size = base64_decoded_size(text);
  if (!size) return std::unexpected(std::move(size).error());
  std::vector<std::uint8_t> bytes(*size);
  base64_decode_into(text, bytes.data());
  return bytes;
}

}  // namespace nuvrakv
