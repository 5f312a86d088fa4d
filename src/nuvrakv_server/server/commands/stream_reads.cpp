/*
 * Parses the option words and stream list of the stream reads and shapes their replies. A handler
 * parses the options first, splits the words left after STREAMS next, and at the end turns the
 * fetched entries into nested arrays. The parsed results are spans into the caller's words, so
 * those words must outlive them, while the reply builders own their entries and move the strings
 * out.
 */
#include "src/nuvrakv_server/server/commands/stream_reads.h"

#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {

using protocol::RespValue;

std::optional<ReadOptions> parse_read_options(std::span<const std::string> words, bool group_read) {
  ReadOptions options;
  std::size_t i = 0;
  while (i < words.size()) {
    const std::string word = option_word(words[i]);
    if (word == "STREAMS") {
      options.stream_words = words.subspan(i + 1);
      return options;
    }
    if (word == "COUNT" || word == "BLOCK") {
      if (i + 1 == words.size()) return std::nullopt;
      if (word == "COUNT") options.count = parse_unsigned_decimal(words[i + 1]);
      // The value is stepped over without being looked at as an option, so in COUNT STREAMS the
      // second word is COUNT's value.
      i += 2;
    } else if (group_read) {
      if (word == "NOACK") options.noack = true;
      ++i;
    } else {
      return std::nullopt;
    }
  }
  // Without STREAMS, stream_words stays empty, which split_stream_list refuses.
  return options;
}

std::optional<StreamList> split_stream_list(std::span<const std::string> words) {
  if (words.empty() || words.size() % 2 != 0) return std::nullopt;
  // The words k1 k2 0 5-0 give half 2: k1 pairs with 0, and k2 with 5-0.
  const std::size_t half = words.size() / 2;
  return StreamList{words.first(half), words.subspan(half)};
}

RespValue entries_to_reply(std::vector<StreamEntry> entries) {
  std::vector<RespValue> out;
  out.reserve(entries.size());
  for (StreamEntry& entry : entries) {
    std::vector<RespValue> fields;
    fields.reserve(entry.fields.size() * 2);
    for (auto& [field, value] : entry.fields) {
      fields.push_back(RespValue::bulk(std::move(field)));
      fields.push_back(RespValue::bulk(std::move(value)));
    }
    out.push_back(RespValue::array({RespValue::bulk(format_stream_id(entry.id)), RespValue::array(std::move(fields))}));
  }
  return RespValue::array(std::move(out));
}

RespValue stream_read_reply(std::vector<StreamEntries> streams) {
  if (streams.empty()) return RespValue::null_bulk();
  std::vector<RespValue> out;
  out.reserve(streams.size());
  for (StreamEntries& stream : streams) {
    out.push_back(
        RespValue::array({RespValue::bulk(std::move(stream.key)), entries_to_reply(std::move(stream.entries))}));
  }
  return RespValue::array(std::move(out));
}

}  // namespace nuvrakv::server
