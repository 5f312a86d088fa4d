#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrakv {

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string base64_encode(const std::uint8_t* bytes, std::size_t length);
constexpr std::size_t base64_encoded_size(std::size_t length) { return (length + 2) / 3 * 4; }
// Writes the base64_encoded_size(length) characters of `bytes` to `out` and
// a NUL after them, so `out` has room for one more. Pieces whose lengths are
// multiples of 3 may be encoded one after another into one text.
void base64_encode_into(const std::uint8_t* bytes, std::size_t length, char* out);

// Decodes padded standard Base64 strictly. The error is the description a
// reply shows: "Invalid symbol {byte}, offset {i}." (a character outside the
// alphabet, or padding before the end), "Invalid input length: {n}" (n
// symbols cannot end a quad), "Invalid padding" (missing or extra "="), or
// "Invalid last symbol {byte}, offset {i}." (unused bits that are not zero).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);
// The same in two steps, for a caller that places the bytes itself: the
// number of bytes `text` decodes to, or the error above; then the bytes of a
// text the first step accepted. A text of whole quads may be decoded in
// pieces of whole quads.
std::expected<std::size_t, std::string> base64_decoded_size(std::string_view text);
void base64_decode_into(std::string_view text, std::uint8_t* out);

}  // namespace nuvrakv
