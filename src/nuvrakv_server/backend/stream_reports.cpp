/*
 * Builds each report by walking the records under a key's prefixes and counting or collecting what
 * it finds. All reads of one report go through the caller's ReadTable, so they see a single
 * snapshot and the counts fit the names listed. Names are kept only after is_name_rest, because a
 * prefix walk can also meet records of a stream whose longer name begins the same way. When a read
 * fails, its error is returned and the partial result dropped.
 */
#include "src/nuvrakv_server/backend/stream_reports.h"

#include <algorithm>
#include <map>

#include "common/try.h"
#include "src/nuvrakv_server/backend/consumer_groups.h"
#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/backend/records.h"
#include "src/nuvrakv_server/backend/stream_log.h"

namespace nuvrakv::backend {
namespace {

// Unsigned times would wrap if the clock went back: from 1500 to 1000 gives 0, not a huge number,
// and from 1000 to 1500 gives 500.
std::uint64_t elapsed_since(std::uint64_t then_ms, std::uint64_t now_ms) {
  return now_ms > then_ms ? now_ms - then_ms : 0;
}

// The number of records under `prefix` whose rest is a name.
BackendResult<std::uint64_t> count_names(ReadTable& table, const std::string& prefix) {
  ASSIGN_OR_RETURN(auto keys, owned_keys(table, prefix, is_name_rest));
  return keys.size();
}

// Pending deliveries per consumer, by name.
BackendResult<std::map<std::string, std::uint64_t, std::less<>>> pending_per_consumer(ReadTable& table,
                                                                                      std::string_view key,
                                                                                      std::string_view group) {
  std::map<std::string, std::uint64_t, std::less<>> counts;
  // The first delivery creates its counter at 0. Consumers with nothing pending therefore have no
  // entry, and callers must allow for that.
  RETURN_IF_ERROR(walk_pending(table, key, group,
                               [&](StreamId, std::string& value) { ++counts[std::string(pending_consumer(value))]; }));
  return counts;
}

}  // namespace

// The meta record decides whether the stream exists: without it the answer is an error, even if
// group records are present.
BackendResult<StreamInfo> stream_info(ReadTable& table, std::string_view key) {
  ASSIGN_OR_RETURN(auto meta, read_stream_meta(table, key));
  if (!meta) return std::unexpected(BackendError::message("ERR no such key"));
  ASSIGN_OR_RETURN(const std::uint64_t groups, count_names(table, group_prefix(key)));
  return StreamInfo{*meta, groups};
}

BackendResult<std::vector<GroupInfo>> group_infos(ReadTable& table, std::string_view key) {
  const std::string prefix = group_prefix(key);
  std::vector<GroupInfo> groups;
  RETURN_IF_ERROR(table.walk_prefix(prefix, [&](std::string& record_key, std::string& value) {
    std::string_view name = std::string_view(record_key).substr(prefix.size());
    // A foreign record is skipped but the walk goes on, since more of this key's groups may follow
    // it.
    if (is_name_rest(name)) groups.push_back(GroupInfo{std::string(name), 0, 0, parse_group_record(value).first});
    return Walk::Continue;
  }));
  // The counts are filled in only after the walk over the groups has ended; each group costs two
  // more walks.
  for (GroupInfo& group : groups) {
    ASSIGN_OR_RETURN(group.consumers, count_names(table, consumer_prefix(key, group.name)));
    RETURN_IF_ERROR(walk_pending(table, key, group.name, [&](StreamId, std::string&) { ++group.pending; }));
  }
  return groups;
}

BackendResult<std::vector<ConsumerInfo>> consumer_infos(ReadTable& table, std::string_view key, std::string_view group,
                                                        std::uint64_t now_ms) {
  const std::string prefix = consumer_prefix(key, group);
  std::vector<ConsumerInfo> consumers;
  RETURN_IF_ERROR(table.walk_prefix(prefix, [&](std::string& record_key, std::string& value) {
    std::string_view name = std::string_view(record_key).substr(prefix.size());
    if (is_name_rest(name)) {
      // A consumer record that cannot be read gives a seen time of 0, so its idle time equals
      // now_ms.
      const std::uint64_t idle = elapsed_since(parse_consumer_record(value).seen_ms, now_ms);
      consumers.push_back(ConsumerInfo{std::string(name), 0, idle});
    }
    return Walk::Continue;
  }));
  // A missing group ends here with an empty list instead of an error, and the walk over pending
  // records is saved.
  if (consumers.empty()) return consumers;
  // One walk counts for all consumers together. Deliveries of a name without a consumer record are
  // not reported.
  ASSIGN_OR_RETURN(auto pending, pending_per_consumer(table, key, group));
  for (ConsumerInfo& consumer : consumers) {
    if (auto it = pending.find(consumer.name); it != pending.end()) consumer.pending = it->second;
  }
  return consumers;
}

BackendResult<PendingSummary> pending_summary(ReadTable& table, std::string_view key, std::string_view group) {
  PendingSummary summary;
  // Has to come before the group lookup, which would otherwise answer NOGROUP for a database still
  // empty.
  if (table.never_written()) return summary;
  ASSIGN_OR_RETURN(auto group_record, table.get(group_key(key, group)));
  if (!group_record) return std::unexpected(no_such_group(key, group));
  std::map<std::string, std::uint64_t, std::less<>> counts;
  RETURN_IF_ERROR(walk_pending(table, key, group, [&](StreamId id, std::string& value) {
    // Compares ids instead of taking the first and last record, because key texts put 10-0 before
    // 9-0.
    if (!summary.smallest || id < *summary.smallest) summary.smallest = id;
    if (!summary.largest || id > *summary.largest) summary.largest = id;
    ++summary.total;
    ++counts[std::string(pending_consumer(value))];
  }));
  summary.consumers.assign(counts.begin(), counts.end());
  return summary;
}

BackendResult<std::vector<PendingEntry>> pending_entries(ReadTable& table, std::string_view key, std::string_view group,
                                                         const PendingQuery& query) {
  std::vector<PendingEntry> entries;
  RETURN_IF_ERROR(walk_pending(table, key, group, [&](StreamId id, std::string& value) {
    // Both bounds are inclusive; a start above the end lists nothing.
    if (id < query.start || id > query.end) return;
    auto delivery = parse_pending_record(value);
    // Records with too few pieces are left out here, though pending_summary still counts them.
    if (!delivery || (query.consumer && delivery->consumer != *query.consumer)) return;
    entries.push_back(PendingEntry{id, std::move(delivery->consumer),
                                   elapsed_since(delivery->delivery_ms, query.now_ms), delivery->delivery_count});
  }));
  // Sorting must come before the cut, or the limit could drop smaller ids.
  std::ranges::stable_sort(entries, {}, &PendingEntry::id);
  // The check matters because resize also grows: 3 entries and a count of 10 would gain 7 blank
  // ones.
  if (entries.size() > query.count) entries.resize(query.count);
  return entries;
}

}  // namespace nuvrakv::backend
