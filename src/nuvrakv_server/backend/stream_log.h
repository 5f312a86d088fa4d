#pragma once

// Record work on a stream's entries and meta record, run inside the caller's
// transaction (`Backend::read` or `Backend::write`). Entry values arrive
// and leave enciphered.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/nuvrakv_server/backend/backend_error.h"
#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/backend/record_table.h"
#include "src/nuvrakv_server/backend/stream_records.h"

namespace nuvrakv::backend {

// The stream's meta record; absent when the stream does not exist.
template <class Table>
BackendResult<std::optional<StreamMeta>> read_stream_meta(Table& table, std::string_view key) {
  auto stored = table.get(stream_meta_key(key));
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::nullopt;
  return parse_stream_meta(**stored);
}

// The entries of `key` between two id texts ("-" and "+" for the ends; a
// text that is no id stands for that end), ascending, at most `count`.
BackendResult<std::vector<StreamEntry>> read_stream_range(ReadTable& table, std::string_view key,
                                                          std::string_view start, std::string_view end,
                                                          std::optional<std::uint64_t> count);

// Appends one entry under the id that `id_text` names (see next_stream_id)
// and updates the meta record, creating the stream; the new id.
BackendResult<StreamId> append_stream_entry(WriteTable& table, std::string_view key, std::string_view id_text,
                                            const std::vector<std::pair<std::string, std::string>>& stored_fields,
                                            std::uint64_t now_ms);

// Removes the oldest entries until at most `max_length` remain, by the
// meta record's length; the number removed. A missing stream removes none.
BackendResult<std::uint64_t> trim_stream(WriteTable& table, std::string_view key, std::uint64_t max_length);

}  // namespace nuvrakv::backend
