/*
 * Reads, appends and trims a stream kept as one record per entry plus a meta record. The meta
 * record's last id decides which id may come next, and its length decides how much a trim removes.
 * Append and trim change the entries first and rewrite the meta record after them, so both steps
 * must share one transaction or the two would disagree. Reading and trimming walk all entries of
 * the stream and put the ids in order afterwards.
 */
#include "src/nuvrakv_server/backend/stream_log.h"

#include <algorithm>

#include "common/try.h"

namespace nuvrakv::backend {
namespace {

// Every entry id of the stream, in one walk (their keys sort as texts, so
// the walk order is not the id order).
BackendResult<std::vector<StreamId>> stream_entry_ids(WriteTable& table, std::string_view key) {
  const std::string prefix = stream_entry_prefix(key);
  std::vector<StreamId> ids;
  RETURN_IF_ERROR(table.walk_prefix(prefix, [&](std::string& record_key, std::string&) {
    if (auto id = parse_stream_id(std::string_view(record_key).substr(prefix.size()))) ids.push_back(*id);
    return Walk::Continue;
  }));
  return ids;
}

}  // namespace

// The entry keys sort as texts (10-0 before 9-0), so the walk's entries are
// sorted by id before the count cuts them.
BackendResult<std::vector<StreamEntry>> read_stream_range(ReadTable& table, std::string_view key,
                                                          std::string_view start, std::string_view end,
                                                          std::optional<std::uint64_t> count) {
  const StreamId low = parse_stream_id(start).value_or(StreamId{});
  const StreamId high = parse_stream_id(end).value_or(StreamId::max());
  const std::string prefix = stream_entry_prefix(key);
  std::vector<StreamEntry> entries;
  RETURN_IF_ERROR(table.walk_prefix(prefix, [&](std::string& record, std::string& value) {
    auto id = parse_stream_id(std::string_view(record).substr(prefix.size()));
    // The bounds are inclusive at both ends, and fields are parsed only for entries inside them.
    if (id && low <= *id && *id <= high) entries.push_back(StreamEntry{parse_entry_fields(value), *id});
    return Walk::Continue;
  }));
  std::ranges::stable_sort(entries, {}, &StreamEntry::id);
  if (count && entries.size() > *count) entries.resize(*count);
  return entries;
}

BackendResult<StreamId> append_stream_entry(WriteTable& table, std::string_view key, std::string_view id_text,
                                            const std::vector<std::pair<std::string, std::string>>& stored_fields,
                                            std::uint64_t now_ms) {
  ASSIGN_OR_RETURN(auto stored_meta, read_stream_meta(table, key));
  // A new stream starts from an all-zero meta, so its last id is 0-0 and its first entry needs a
  // greater one. A refused id returns before anything is written.
  StreamMeta meta = stored_meta.value_or(StreamMeta{});
  ASSIGN_OR_RETURN(const StreamId id, next_stream_id(id_text, meta.last_id, now_ms));
  RETURN_IF_ERROR(table.insert(stream_entry_key(key, format_stream_id(id)), format_entry_fields(stored_fields)));
  meta.last_id = id;
  meta.length += 1;
  meta.entries_added += 1;
  // 0-0 means that there is no first entry, either in a new stream or after a trim that removed
  // them all. No entry appended here can have that id, since next_stream_id only returns ids above
  // the last one.
  if (meta.first_id == StreamId{}) meta.first_id = id;
  RETURN_IF_ERROR(table.insert(stream_meta_key(key), format_stream_meta(meta)));
  return id;
}

BackendResult<std::uint64_t> trim_stream(WriteTable& table, std::string_view key, std::uint64_t max_length) {
  ASSIGN_OR_RETURN(auto stored_meta, read_stream_meta(table, key));
  if (!stored_meta || stored_meta->length <= max_length) return 0;
  StreamMeta meta = *stored_meta;
  ASSIGN_OR_RETURN(std::vector<StreamId> ids, stream_entry_ids(table, key));
  // The meta length may exceed the entries really found, so the number is capped: length 10, limit
  // 4 and 3 ids remove 3, not 6.
  const std::size_t removed = std::min<std::uint64_t>(meta.length - max_length, ids.size());
  if (removed == 0) return 0;
  // The removed ids in order, and the oldest one that stays.
  const std::size_t ordered = std::min(removed + 1, ids.size());
  // Only the part that is needed gets sorted. With 5 entries and a limit of 3, removed is 2 and
  // ordered is 3: ids[0] and ids[1] go, and ids[2] becomes the first id.
  std::ranges::partial_sort(ids, ids.begin() + static_cast<std::ptrdiff_t>(ordered));
  for (std::size_t i = 0; i < removed; ++i) {
    RETURN_IF_ERROR(table.remove(stream_entry_key(key, format_stream_id(ids[i]))));
  }
  meta.length -= removed;
  // The ids are ascending up to here, so the last one removed is the highest of this trim.
  meta.max_deleted_id = ids[removed - 1];
  meta.first_id = removed < ids.size() ? ids[removed] : StreamId{};
  RETURN_IF_ERROR(table.insert(stream_meta_key(key), format_stream_meta(meta)));
  return removed;
}

}  // namespace nuvrakv::backend
