#pragma once

// The read-only reports on a stream and its groups (XINFO, XPENDING), each
// from one read transaction's snapshot (`Backend::read`).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/nuvrakv_server/backend/backend_error.h"
#include "src/nuvrakv_server/backend/record_table.h"
#include "src/nuvrakv_server/backend/stream_records.h"

namespace nuvrakv::backend {

// The stream's counters as its meta record last stored them, and its number
// of groups. "ERR no such key" (Message) without a meta record.
struct StreamInfo {
  StreamMeta meta;
  std::uint64_t groups = 0;
};
BackendResult<StreamInfo> stream_info(ReadTable& table, std::string_view key);

struct GroupInfo {
  std::string name;
  std::uint64_t consumers = 0;
  std::uint64_t pending = 0;
  StreamId last_delivered;
  bool operator==(const GroupInfo&) const = default;
};
// In byte order of the names; empty for a key without groups.
BackendResult<std::vector<GroupInfo>> group_infos(ReadTable& table, std::string_view key);

struct ConsumerInfo {
  std::string name;
  std::uint64_t pending = 0;
  std::uint64_t idle_ms = 0;  // since the consumer was last seen; 0 when seen after now
  bool operator==(const ConsumerInfo&) const = default;
};
// In byte order of the names; empty for a missing group.
BackendResult<std::vector<ConsumerInfo>> consumer_infos(ReadTable& table, std::string_view key, std::string_view group,
                                                        std::uint64_t now_ms);

// XPENDING key group. Per-consumer counts come in no defined order.
struct PendingSummary {
  std::uint64_t total = 0;
  std::optional<StreamId> smallest;
  std::optional<StreamId> largest;
  std::vector<std::pair<std::string, std::uint64_t>> consumers;
};
// NOGROUP without the group, except in a database that holds nothing yet.
BackendResult<PendingSummary> pending_summary(ReadTable& table, std::string_view key, std::string_view group);

// XPENDING key group start end count [consumer].
struct PendingQuery {
  StreamId start;
  StreamId end = StreamId::max();
  std::uint64_t count = 0;
  std::optional<std::string_view> consumer;
  std::uint64_t now_ms = 0;
};
struct PendingEntry {
  StreamId id;
  std::string consumer;
  std::uint64_t idle_ms = 0;
  std::uint64_t delivery_count = 0;
  bool operator==(const PendingEntry&) const = default;
};
// The first `count` pending entries in [start, end], in id order; never
// NOGROUP (a missing group lists nothing).
BackendResult<std::vector<PendingEntry>> pending_entries(ReadTable& table, std::string_view key, std::string_view group,
                                                         const PendingQuery& query);

}  // namespace nuvrakv::backend
