#pragma once

// What the stream reads share: the options before STREAMS, the stream list
// after it and the reply shapes.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "src/nuvrakv_server/backend/stream_records.h"
#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv::server {

// COUNT, BLOCK (its value ignored: reads never wait) and, for a group
// read, NOACK, up to the word STREAMS; the words after it.
struct ReadOptions {
  std::optional<std::uint64_t> count;  // an unreadable value means no limit
  bool noack = false;
  std::span<const std::string> stream_words;
};
// Absent (a syntax error) when COUNT or BLOCK has no value, or, outside a
// group read, for any other word; a group read skips other words.
std::optional<ReadOptions> parse_read_options(std::span<const std::string> words, bool group_read);

// The keys and ids of a stream list, paired by position; absent unless
// there is an even, non-zero number of words.
struct StreamList {
  std::span<const std::string> keys;
  std::span<const std::string> ids;
};
std::optional<StreamList> split_stream_list(std::span<const std::string> words);

// [[id, [field, value, ...]], ...] of entries already deciphered.
protocol::RespValue entries_to_reply(std::vector<StreamEntry> entries);

// [[key, entries], ...], or the null bulk when no stream yielded any.
protocol::RespValue stream_read_reply(std::vector<StreamEntries> streams);

}  // namespace nuvrakv::server
