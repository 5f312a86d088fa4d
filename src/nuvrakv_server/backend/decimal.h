#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nuvrakv::backend {

// Numbers stored in records (deadlines, list bounds, counters, stream meta):
// an optional sign ("+" only for unsigned, "+" or "-" for signed), then one
// or more ASCII digits and nothing else, within the 64-bit range.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);
std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

}  // namespace nuvrakv::backend
