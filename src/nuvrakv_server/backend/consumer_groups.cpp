/*
 * Creates and destroys consumer groups, delivers stream entries to consumers and acknowledges
 * them, keeping the state in records of the caller's table. A read enters through read_for_group,
 * which loads the group record, stamps the consumer, then either hands out entries past the
 * group's position or replays what the consumer still has pending. Delivery leaves pending records
 * behind unless NOACK is set; acknowledge_entries, delete_consumer and destroy_group take them
 * away again.
 */
#include "src/nuvrakv_server/backend/consumer_groups.h"

#include <algorithm>
#include <utility>

#include "common/try.h"
#include "src/nuvrakv_server/backend/records.h"
#include "src/nuvrakv_server/backend/stream_log.h"

namespace nuvrakv::backend {
namespace {

constexpr std::string_view kKeyMustExist = "ERR The XGROUP subcommand requires the key to exist";
constexpr std::string_view kBusyGroup = "BUSYGROUP Consumer Group name already exists";

BackendResult<void> refuse(std::string_view text) { return std::unexpected(BackendError::message(std::string(text))); }

StreamId resolve_start_id(std::string_view text, StreamId last_id) {
  if (text == "$") return last_id;
  return parse_stream_id(text).value_or(StreamId{});
}

// create_consumer and delete_consumer call this before touching anything, so neither writes or
// removes records under a group that is missing.
BackendResult<void> require_group(WriteTable& table, std::string_view key, std::string_view group) {
  ASSIGN_OR_RETURN(const bool exists, table.contains(group_key(key, group)));
  if (!exists) return std::unexpected(no_such_group(key, group));
  return {};
}

// Takes keys gathered beforehand, so no record is removed while a walk over the table is still
// running. It stops at the first table error.
BackendResult<void> remove_all(WriteTable& table, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) RETURN_IF_ERROR(table.remove(key));
  return {};
}

// The entries after the group's last delivered id, oldest first.
BackendResult<std::vector<StreamEntry>> deliver_new(WriteTable& table, std::string_view key,
                                                    std::string_view group_text, const GroupRead& read) {
  // The group record holds the position and a running count; both are advanced below and written
  // back in one insert.
  auto [last_delivered, entries_read] = parse_group_record(group_text);
  const std::string prefix = stream_entry_prefix(key);
  std::vector<std::pair<StreamId, std::string>> found;
  RETURN_IF_ERROR(table.walk_prefix(prefix, [&](std::string& record_key, std::string& value) {
    // The prefix also covers the stream's "_meta" record and records of longer keys: under "X:a:"
    // lies "X:a:b:5-0", whose rest "b:5-0" is no id and is passed over.
    auto id = parse_stream_id(std::string_view(record_key).substr(prefix.size()));
    if (id && *id > last_delivered) found.emplace_back(*id, std::move(value));
    return Walk::Continue;
  }));
  // Keys sort bytewise, so "10-0" is walked before "9-0". The sort must come before the cut to the
  // count: cutting first could deliver 10-0, move the group past 9-0 and never hand that entry
  // out.
  std::ranges::sort(found, {}, &std::pair<StreamId, std::string>::first);
  if (read.count && found.size() > *read.count) found.resize(*read.count);

  std::vector<StreamEntry> entries;
  entries.reserve(found.size());
  // One text serves the whole delivery, since the consumer, the time and the first delivery count
  // of 1 are the same for each entry.
  const std::string pending = format_pending_record({std::string(read.consumer), read.now_ms, 1});
  for (auto& [id, value] : found) {
    last_delivered = std::max(last_delivered, id);
    ++entries_read;
    if (!read.noack) RETURN_IF_ERROR(table.insert(pending_key(key, read.group, format_stream_id(id)), pending));
    entries.push_back(StreamEntry{parse_entry_fields(value), id});
  }
  // With NOACK no pending record is made, yet the group still advances here. When nothing was
  // found the same position and count are written back.
  RETURN_IF_ERROR(table.insert(group_key(key, read.group), format_group_record(last_delivered, entries_read)));
  return entries;
}

// The consumer's own pending entries after `after` that are still stored.
BackendResult<std::vector<StreamEntry>> pending_history(WriteTable& table, std::string_view key, StreamId after,
                                                        const GroupRead& read) {
  std::vector<StreamId> ids;
  RETURN_IF_ERROR(walk_pending(table, key, read.group, [&](StreamId id, std::string& value) {
    // The group's consumers share one pending prefix, so the owner is read from the record's
    // value, not from its key.
    if (id > after && pending_consumer(value) == read.consumer) ids.push_back(id);
  }));
  std::ranges::sort(ids);
  std::vector<StreamEntry> entries;
  for (const StreamId id : ids) {
    // The count is tested against entries collected, not ids tried, so trimmed entries do not use
    // it up. With ids 1-0 (trimmed), 2-0, 3-0 and 4-0 and a count of 2, the result is 2-0 and 3-0.
    if (read.count && entries.size() >= *read.count) break;
    ASSIGN_OR_RETURN(auto value, table.get(stream_entry_key(key, format_stream_id(id))));
    // A trimmed entry stays pending but has nothing to show.
    if (value) entries.push_back(StreamEntry{parse_entry_fields(*value), id});
  }
  return entries;
}

}  // namespace

BackendError no_such_group(std::string_view key, std::string_view group, std::string_view suffix) {
  std::string text = "NOGROUP No such key '";
  text.append(key).append("' or consumer group '").append(group).append("'").append(suffix);
  return BackendError::message(std::move(text));
}

BackendResult<void> create_group(WriteTable& table, std::string_view key, std::string_view group,
                                 std::string_view start_text, bool make_stream) {
  ASSIGN_OR_RETURN(auto meta, read_stream_meta(table, key));
  if (!meta && !make_stream) return refuse(kKeyMustExist);
  ASSIGN_OR_RETURN(const bool busy, table.contains(group_key(key, group)));
  if (busy) return refuse(kBusyGroup);
  if (!meta) {
    // From here on a new stream is handled like a stored one: "$" resolves to the last id of this
    // fresh meta.
    meta.emplace();
    RETURN_IF_ERROR(table.insert(stream_meta_key(key), format_stream_meta(*meta)));
  }
  return table.insert(group_key(key, group), format_group_record(resolve_start_id(start_text, meta->last_id), 0));
}

BackendResult<bool> destroy_group(WriteTable& table, std::string_view key, std::string_view group) {
  ASSIGN_OR_RETURN(const bool existed, table.remove(group_key(key, group)));
  if (!existed) return false;
  // The prefix "XC:a:g:" also begins the consumers of group "h" of stream "a:g", as in
  // "XC:a:g:h:c". The rest "h:c" holds a ":", so is_name_rest leaves that record out;
  // is_pending_rest does the same for the pending records.
  ASSIGN_OR_RETURN(auto consumers, owned_keys(table, consumer_prefix(key, group), is_name_rest));
  ASSIGN_OR_RETURN(auto pending, owned_keys(table, pending_prefix(key, group), is_pending_rest));
  RETURN_IF_ERROR(remove_all(table, consumers));
  RETURN_IF_ERROR(remove_all(table, pending));
  return true;
}

BackendResult<bool> create_consumer(WriteTable& table, std::string_view key, std::string_view group,
                                    std::string_view consumer, std::uint64_t now_ms) {
  RETURN_IF_ERROR(require_group(table, key, group));
  const std::string record = consumer_key(key, group, consumer);
  ASSIGN_OR_RETURN(const bool exists, table.contains(record));
  // An existing consumer keeps its stored times; unlike read_for_group, this does not refresh
  // them.
  if (exists) return false;
  RETURN_IF_ERROR(table.insert(record, format_consumer_record({now_ms, now_ms})));
  return true;
}

// A consumer that does not exist is no error: nothing matches and the result is 0.
BackendResult<std::uint64_t> delete_consumer(WriteTable& table, std::string_view key, std::string_view group,
                                             std::string_view consumer) {
  RETURN_IF_ERROR(require_group(table, key, group));
  std::vector<std::string> pending;
  RETURN_IF_ERROR(walk_pending(table, key, group, [&](StreamId id, std::string& value) {
    // The key is rebuilt from the parsed id, which relies on pending keys having been written with
    // format_stream_id, as deliver_new does.
    if (pending_consumer(value) == consumer) pending.push_back(pending_key(key, group, format_stream_id(id)));
  }));
  RETURN_IF_ERROR(remove_all(table, pending));
  RETURN_IF_ERROR(table.remove(consumer_key(key, group, consumer)));
  return pending.size();
}

BackendResult<std::vector<StreamEntry>> read_for_group(WriteTable& table, std::string_view key,
                                                       std::string_view id_text, const GroupRead& read) {
  ASSIGN_OR_RETURN(auto group_text, table.get(group_key(key, read.group)));
  if (!group_text) return std::unexpected(no_such_group(key, read.group, " in XREADGROUP"));
  // Written before the kind of read is chosen, so an unknown consumer comes into being by reading,
  // even if no entry is returned.
  RETURN_IF_ERROR(
      table.insert(consumer_key(key, read.group, read.consumer), format_consumer_record({read.now_ms, read.now_ms})));
  if (id_text == ">") return deliver_new(table, key, *group_text, read);
  // A text that is no id counts as 0-0, which replays the consumer's pending entries from the
  // start.
  return pending_history(table, key, parse_stream_id(id_text).value_or(StreamId{}), read);
}

// The group itself is not checked, so a missing group gives 0, not NOGROUP. An id listed twice
// counts once, because the second remove finds nothing.
BackendResult<std::uint64_t> acknowledge_entries(WriteTable& table, std::string_view key, std::string_view group,
                                                 const std::vector<StreamId>& ids) {
  std::uint64_t removed = 0;
  for (const StreamId id : ids) {
    ASSIGN_OR_RETURN(const bool was_pending, table.remove(pending_key(key, group, format_stream_id(id))));
    if (was_pending) ++removed;
  }
  return removed;
}

}  // namespace nuvrakv::backend
