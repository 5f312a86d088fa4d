#pragma once

#include <string>
#include <string_view>

namespace nuvrakv::protocol {

// Whether `bytes` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 text, each ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The full Unicode upper-case mapping of UTF-8 text (one character may become
// several, e.g. "ß" becomes "SS"). ASCII text takes a fast path.
std::string to_upper_full(std::string_view text);

// The full Unicode lower-case mapping of UTF-8 text ("İ" becomes "i̇").
std::string to_lower_full(std::string_view text);

}  // namespace nuvrakv::protocol
