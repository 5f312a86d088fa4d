#pragma once

// Record work on consumer groups, their consumers and pending deliveries,
// run inside the caller's write transaction (`Backend::write`): a refusal
// (a Message error with its whole reply text) aborts everything the
// command wrote. Group and consumer names never hold ":" (the handlers
// refuse them), so a name's records are told apart from those of every
// other stream and group by the form of their keys alone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/nuvrakv_server/backend/backend_error.h"
#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/backend/record_table.h"
#include "src/nuvrakv_server/backend/stream_records.h"

namespace nuvrakv::backend {

// "NOGROUP No such key '{key}' or consumer group '{group}'" + `suffix`.
BackendError no_such_group(std::string_view key, std::string_view group, std::string_view suffix = {});

// Visits visit(StreamId, std::string& value) for every pending record of
// the group, in key order (not id order).
template <class Table, class F>
BackendResult<void> walk_pending(Table& table, std::string_view key, std::string_view group, F&& visit) {
  const std::string prefix = pending_prefix(key, group);
  return table.walk_prefix(prefix, [&](std::string& record_key, std::string& value) {
    if (auto id = parse_stream_id(std::string_view(record_key).substr(prefix.size()))) visit(*id, value);
    return Walk::Continue;
  });
}

// XGROUP CREATE: the group starts at `start_text` ("$" is the stream's last
// id; a text that is no id is 0-0). A missing stream is made empty when
// `make_stream`, else refused; an existing group is refused.
BackendResult<void> create_group(WriteTable& table, std::string_view key, std::string_view group,
                                 std::string_view start_text, bool make_stream);

// Removes the group with its consumers and pending deliveries; whether the
// group existed (without it nothing is removed).
BackendResult<bool> destroy_group(WriteTable& table, std::string_view key, std::string_view group);

// Makes the consumer's record (seen now); whether it is new. NOGROUP
// without the group.
BackendResult<bool> create_consumer(WriteTable& table, std::string_view key, std::string_view group,
                                    std::string_view consumer, std::uint64_t now_ms);

// Removes the consumer's record and its pending deliveries; how many were
// pending. NOGROUP without the group.
BackendResult<std::uint64_t> delete_consumer(WriteTable& table, std::string_view key, std::string_view group,
                                             std::string_view consumer);

// One consumer's read of one stream (XREADGROUP).
struct GroupRead {
  std::string_view group;
  std::string_view consumer;
  std::optional<std::uint64_t> count;  // per stream
  bool noack = false;
  std::uint64_t now_ms = 0;
};

// Marks the consumer seen and active. The id ">" delivers the entries after
// the group's last delivered id, advances the group and (without NOACK)
// records each as pending for the consumer; any other id re-reads the
// consumer's own pending entries after it that are still stored. Entries
// in id order, values enciphered. NOGROUP without the group.
BackendResult<std::vector<StreamEntry>> read_for_group(WriteTable& table, std::string_view key,
                                                       std::string_view id_text, const GroupRead& read);

// Removes the group's pending records of `ids`; how many there were.
BackendResult<std::uint64_t> acknowledge_entries(WriteTable& table, std::string_view key, std::string_view group,
                                                 const std::vector<StreamId>& ids);

}  // namespace nuvrakv::backend
