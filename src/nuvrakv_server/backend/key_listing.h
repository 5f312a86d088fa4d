#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/nuvrakv_server/backend/backend_error.h"
#include "src/nuvrakv_server/backend/record_table.h"

namespace nuvrakv::backend {

// The server's one pattern rule: no pattern or "*" matches everything; with
// the stars removed, a pattern that begins and ends with "*" asks for
// containment, one that begins with "*" for a suffix, one that ends with "*"
// for a prefix; any other pattern must equal the text, stars included.
bool matches_pattern(std::string_view text, std::optional<std::string_view> pattern);

// The names KEYS lists, in table order: string keys, and each stream once
// under its name; never hash, list or set names.
BackendResult<std::vector<std::string>> list_keys(ReadTable& table, std::optional<std::string_view> pattern);

// The number of records that are not hash, list or set records or
// deadlines (every stream record counts).
BackendResult<std::uint64_t> count_keys(ReadTable& table);

// "string", "hash", "list", "set" or "stream": the first kind found, probed
// in that order; absent when the key holds nothing.
BackendResult<std::optional<std::string>> probe_key_type(ReadTable& table, std::string_view key);

// The number of keys beginning with `prefix`.
template <class Table>
BackendResult<std::uint64_t> count_keys_with_prefix(Table& table, std::string_view prefix) {
  std::uint64_t count = 0;
  auto walked = table.walk_prefix(prefix, [&](std::string&, std::string&) {
    ++count;
    return Walk::Continue;
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return count;
}

}  // namespace nuvrakv::backend
