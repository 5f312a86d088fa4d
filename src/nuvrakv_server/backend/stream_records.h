#pragma once

// The texts of a stream's records (layout in key_layout.h) and the functions
// that read them. The stream commands write these records with their own
// record work (`Backend::write`); only entry values are enciphered.

#include <compare>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/nuvrakv_server/backend/backend_error.h"

namespace nuvrakv {
namespace backend {
class WriteTable;
}

struct StreamId {
  std::uint64_t ms = 0;
  std::uint64_t seq = 0;

  static constexpr StreamId max() {
    return {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()};
  }
  auto operator<=>(const StreamId&) const = default;
};

// The stream meta record "X:" key ":_meta". A missing record reads as all zero.
struct StreamMeta {
  StreamId last_id;
  StreamId first_id;
  StreamId max_deleted_id;
  std::uint64_t length = 0;
  std::uint64_t entries_added = 0;
  bool operator==(const StreamMeta&) const = default;
};

// One entry as read: (field name, stored value) pairs in their order.
struct StreamEntry {
  std::vector<std::pair<std::string, std::string>> fields;
  StreamId id;
  bool operator==(const StreamEntry&) const = default;
};

// "ms-seq" in decimal.
std::string format_stream_id(StreamId id);
// "-" is 0-0, "+" the largest id; "ms" has sequence 0; "ms-*" the largest
// sequence; each number an optional "+" and digits. Anything else: absent.
std::optional<StreamId> parse_stream_id(std::string_view text);

// last_ms:last_seq:length:entries_added:first_id:max_deleted_id
std::string format_stream_meta(const StreamMeta& meta);
// Fewer than six pieces: all zero; an unreadable piece reads as zero.
StreamMeta parse_stream_meta(std::string_view text);

// XADD's id argument against the stream's last id: "*" (the clock's ms, or
// the next sequence), "ms-*" (the next sequence within ms) or an explicit
// id. The new id is always greater than `last`; a refusal is a Message
// error carrying its whole reply text.
BackendResult<StreamId> next_stream_id(std::string_view id_text, StreamId last, std::uint64_t now_ms);

// The consumer-group record: (last delivered id, entries read); (0-0, 0)
// when it has fewer than two pieces.
std::pair<StreamId, std::uint64_t> parse_group_record(std::string_view text);
std::string format_group_record(StreamId last_delivered, std::uint64_t entries_read);

// The consumer record "seen_ms:active_ms"; both 0 with fewer than two pieces.
struct ConsumerTimes {
  std::uint64_t seen_ms = 0;
  std::uint64_t active_ms = 0;
};
ConsumerTimes parse_consumer_record(std::string_view text);
std::string format_consumer_record(ConsumerTimes times);

// The pending record "consumer:delivery_ms:delivery_count".
struct PendingDelivery {
  std::string consumer;
  std::uint64_t delivery_ms = 0;
  std::uint64_t delivery_count = 0;
};
std::string format_pending_record(const PendingDelivery& delivery);
// Absent with fewer than three pieces; an unreadable number reads as 0.
std::optional<PendingDelivery> parse_pending_record(std::string_view text);
// The consumer a pending record names: its text up to the first ":".
std::string_view pending_consumer(std::string_view text);

// field NUL value NUL field NUL value ...; an odd last piece is dropped.
std::vector<std::pair<std::string, std::string>> parse_entry_fields(std::string_view value);
std::string format_entry_fields(const std::vector<std::pair<std::string, std::string>>& fields);

// The smallest entry id of stream `key`, read in the caller's write
// transaction; absent when the stream has no entry.
BackendResult<std::optional<StreamId>> first_stream_entry_id(backend::WriteTable& table, std::string_view key);

}  // namespace nuvrakv
