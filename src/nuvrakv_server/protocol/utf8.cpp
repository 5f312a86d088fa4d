/*
 * Validates, repairs and case-maps UTF-8, leaving everything beyond ASCII to ICU. The functions
 * first measure the leading ASCII run, so plain ASCII is settled without decoding and the slower
 * work starts at the first high byte. The two case functions share one routine, which repairs its
 * input before ICU sees it and falls back to that repaired, unmapped text if ICU fails.
 */
#include "src/nuvrakv_server/protocol/utf8.h"

#include <cstdint>
#include <cstring>
#include <memory>

#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

namespace nuvrakv::protocol {
namespace {

// Length of the leading run of ASCII bytes, eight at a time.
std::size_t ascii_prefix(std::string_view bytes) {
  // The word loop stops before the first group of eight holding a high byte, and the byte loop
  // then finds the exact place and handles a tail shorter than eight. For eight letters followed
  // by 0xC3, the first loop reaches 8 and the second stays there.
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word;
    // Copying avoids an unaligned read, since the view may start at any address.
    std::memcpy(&word, bytes.data() + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = static_cast<std::int32_t>(ascii_prefix(bytes));
  while (i < length) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and sets c negative if that was ill-formed, so the
    // loop always advances.
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  const std::size_t prefix = ascii_prefix(bytes);
  if (prefix == bytes.size()) return std::string(bytes);
  std::string out(bytes.substr(0, prefix));
  const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto length = static_cast<std::int32_t>(bytes.size());
  std::int32_t i = static_cast<std::int32_t>(prefix);
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

namespace {

using CaseMapping = std::int32_t (*)(const UCaseMap*, char*, std::int32_t, const char*, std::int32_t, UErrorCode*);

// `text` mapped by ICU's full case mapping `mapping`; `ascii` maps one ASCII
// byte, for the fast path. Ill-formed bytes are replaced by U+FFFD first.
std::string map_case(std::string_view text, CaseMapping mapping, char (*ascii)(char)) {
  if (ascii_prefix(text) == text.size()) {
    std::string out(text);
    for (char& c : out) c = ascii(c);
    return out;
  }
  // Opened once per thread on first use and closed at thread exit; if opening fails, the pointer
  // stays null for that thread.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapCloser>(ucasemap_open("", 0, &status));
  }();
  const std::string source = utf8_lossy(text);
  if (!map) return source;
  // The size is a first guess that leaves room for growth: 5 source bytes get 19. On overflow ICU
  // reports the length it needs, and the second attempt uses exactly that.
  std::string out(source.size() * 3 + 4, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The status must start clean on each attempt, because ICU calls do nothing when handed an
    // earlier failure.
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = mapping(map.get(), out.data(), static_cast<std::int32_t>(out.size()), source.data(),
                                   static_cast<std::int32_t>(source.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return source;
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return source;
}

}  // namespace

std::string to_upper_full(std::string_view text) {
  return map_case(text, ucasemap_utf8ToUpper,
                  [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
}

std::string to_lower_full(std::string_view text) {
  return map_case(text, ucasemap_utf8ToLower,
                  [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
}

}  // namespace nuvrakv::protocol
