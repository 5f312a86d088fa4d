#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lorpex/src/lorpex.h"

namespace nuvrakv {

// The JSON forms the vector commands take. Each number becomes the nearest
// 32-bit float (one with a fraction or an exponent by way of the nearest
// 64-bit float); a magnitude beyond the 32-bit range becomes an infinity, one
// beyond the 64-bit range is refused. White space may stand around every
// token. A refusal is the reader's message followed by " at line L column C"
// (C counts the bytes of that line read up to the fault).

// A vector: "[v1,v2,...]"; the empty array is the empty vector.
std::expected<std::vector<float>, std::string> parse_vector_json(std::string_view text);

// The items of VECTOR.ADDMULTI: "[[id,[v1,v2,...]],...]", each id an integer
// from 0 to 4294967295.
std::expected<std::vector<lorpex::Item>, std::string> parse_items_json(std::string_view text);

}  // namespace nuvrakv
