#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace nuvrakv {

// Standard Base64 (RFC 4648 section 4) with "=" padding.
std::string base64_encode(const std::uint8_t* bytes, std::size_t length);

// Decodes padded standard Base64 strictly. The error is the description a
// reply shows: "Invalid symbol {byte}, offset {i}." (a character outside the
// alphabet, or padding before the end), "Invalid input length: {n}" (n
// symbols cannot end a quad), "Invalid padding" (missing or extra "="), or
// "Invalid last symbol {byte}, offset {i}." (unused bits that are not zero).
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace nuvrakv
