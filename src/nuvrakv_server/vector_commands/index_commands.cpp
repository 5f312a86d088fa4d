/*
 * Creates, drops, lists, describes, counts and builds vector indexes. Create, drop and list work
 * on the directory of indexes in the command context, while the other handlers first find one
 * index there by name and then ask it for the result. The handlers that take arguments check their
 * count before reading any, and failures from the layers below are turned into error replies and
 * not thrown on from here.
 */
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/vector_commands/index_directory.h"
#include "src/nuvrakv_server/vector_commands/vector_arguments.h"
#include "src/nuvrakv_server/vector_commands/vector_commands.h"
#include "src/nuvrakv_server/vector_commands/vector_store.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// Metric words are ASCII, and no other character lower-cases to an ASCII
// letter, so ASCII lower-casing finds the same metric as full Unicode.
std::string ascii_lower(std::string_view text) {
  // Works on a copy, so the caller still has the text as typed for its error reply.
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// VECTOR.CREATE's dimensions, then its option pairs in any order (a later
// one replaces an earlier one). `args` follow the index name.
std::expected<lorpex::IndexSettings, RespValue> parse_index_settings(std::span<const std::string> args) {
  using protocol::error_reply;
  // Options that are not given keep the values `IndexSettings` starts with.
  lorpex::IndexSettings settings;
  // `args` must not be empty; the create handler makes sure of that by requiring two arguments
  // before it drops the name.
  auto dimensions = parse_positive_integer(args[0]);
  if (!dimensions) return std::unexpected(error_reply("ERR dimensions must be a positive integer"));
  settings.dimensions = *dimensions;
  // Each step takes a word and its value. With "2 METRIC" the word is the last element, so the
  // test of `i + 1` refuses it before the value would be read past the end.
  for (std::size_t i = 1; i < args.size(); i += 2) {
    const std::string word = option_word(args[i]);
    const bool known = word == "METRIC" || word == "EF_CONSTRUCTION" || word == "EF_SEARCH";
    // Tested before the missing value, so a stray last word is reported as unknown and not as
    // lacking a value. The reply quotes it as it was typed.
    if (!known) return std::unexpected(error_reply(fmt::format("ERR unknown option '{}'", args[i])));
    if (i + 1 == args.size()) return std::unexpected(error_reply(fmt::format("ERR {} requires a value", word)));
    const std::string& value = args[i + 1];
    if (word == "METRIC") {
      // The accepted words go beyond the usage text: "l2" works as well.
      auto metric = lorpex::metric_from_word(ascii_lower(value));
      if (!metric) return std::unexpected(vector_error_reply(VectorError::InvalidMetric{value}));
      settings.metric = *metric;
      // Both remaining options are sizes, so only they reach the integer parsing below.
      continue;
    }
    auto size = parse_positive_integer(value);
    if (!size) return std::unexpected(error_reply(fmt::format("ERR {} must be a positive integer", word)));
    (word == "EF_CONSTRUCTION" ? settings.ef_construction : settings.ef_search) = *size;
  }
  return settings;
}

}  // namespace

// Checks everything it can before touching the directory, in a fixed order: argument count,
// settings, name, then the upper limit on dimensions. A request with a bad option and a bad name
// is therefore answered for the option.
RespValue handle_vector_create(CommandContext& context) {
  static constexpr VectorUsage usage{
      "VECTOR.CREATE",
      "index_name dimensions [METRIC cosine|euclidean|manhattan] [EF_CONSTRUCTION n] [EF_SEARCH n]", 2};
  const auto& args = context.args;
  if (auto refusal = refuse_argument_count(args, usage)) return std::move(*refusal);
  // Without the index name at least the dimensions remain, as the count check requires two
  // arguments.
  auto settings = parse_index_settings(std::span(args).subspan(1));
  if (!settings) return std::move(settings).error();
  const std::string& name = args[0];
  // The name must stay a single path component, so that an index cannot be placed outside its
  // parent directory.
  if (!is_plain_index_name(name)) {
    return protocol::error_reply(
        "ERR invalid index name: it must be one path component, not empty, '.' or '..', and without '/' or NUL");
  }
  // The index records its dimensions in 32 bits; refused before any
  // directory is made for it.
  if (settings->dimensions > std::numeric_limits<std::uint32_t>::max()) {
    return protocol::error_reply("ERR dimensions must be at most 4294967295");
  }
  auto created = context.vectors->create(name, *settings);
  if (!created) return vector_error_reply(created.error());
  return protocol::ok_reply();
}

// Two layers of result: a failed drop becomes an error reply, while a drop that succeeds but
// reports false is answered with 0. A caller may thus repeat a drop without having to handle an
// error for a name that is gone.
RespValue handle_vector_drop(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.DROP", "index_name", 1};
  if (auto refusal = refuse_argument_count(context.args, usage)) return std::move(*refusal);
  auto dropped = context.vectors->drop(context.args[0]);
  if (!dropped) return vector_error_reply(dropped.error());
  return RespValue::integer(*dropped ? 1 : 0);
}

// Takes no arguments and does not check for them, so extra ones are ignored.
RespValue handle_vector_list(CommandContext& context) {
  return protocol::bulk_array_reply(context.vectors->index_names());
}

// Replies with one flat array of seven name and value pairs. Clients and tests may read it by
// position (element 9 is the value of "needs_build"), so a new pair belongs at the end.
RespValue handle_vector_info(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.INFO", "index_name", 1};
  if (auto refusal = refuse_argument_count(context.args, usage)) return std::move(*refusal);
  const std::string& name = context.args[0];
  auto index = find_index(*context.vectors, name);
  if (!index) return std::move(index).error();
  return vector_reply((*index)->info(), [&](const lorpex::IndexInfo& info) {
    // A setting past the largest reply integer means "every candidate", as that integer does.
    auto integer = [](std::uint64_t value) {
      // The comparison is made on unsigned values before the cast: 2^63 is first cut to
      // 9223372036854775807, where a bare cast would give a negative number.
      constexpr std::uint64_t largest = std::numeric_limits<std::int64_t>::max();
      return RespValue::integer(static_cast<std::int64_t>(std::min(value, largest)));
    };
    using protocol::bulk_reply;
    // `info` is a single result from the index, so the item count and the build flag are taken
    // from one call and not from separate queries.
    return RespValue::array({
        bulk_reply("name"), bulk_reply(name),
        bulk_reply("dimensions"), integer(info.settings.dimensions),
        bulk_reply("metric"), bulk_reply(lorpex::metric_name(info.settings.metric)),
        bulk_reply("n_items"), integer(info.items),
        bulk_reply("needs_build"), integer(info.needs_build ? 1 : 0),
        bulk_reply("ef_construction"), integer(info.settings.ef_construction),
        bulk_reply("ef_search"), integer(info.settings.ef_search),
    });
  });
}

// Counts stored items, so an id that was added twice counts once, unlike in the reply to a batch
// add.
RespValue handle_vector_len(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.LEN", "index_name", 1};
  if (auto refusal = refuse_argument_count(context.args, usage)) return std::move(*refusal);
  auto index = find_index(*context.vectors, context.args[0]);
  if (!index) return std::move(index).error();
  return vector_reply((*index)->count_items(),
                      [](std::size_t count) { return RespValue::integer(static_cast<std::int64_t>(count)); });
}

// Needed after writes before the index can be searched: a search on an index changed since its
// last build is answered with an error.
RespValue handle_vector_build(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.BUILD", "index_name", 1};
  if (auto refusal = refuse_argument_count(context.args, usage)) return std::move(*refusal);
  auto index = find_index(*context.vectors, context.args[0]);
  if (!index) return std::move(index).error();
  // A build yields no value, so the function for the success reply takes no parameter.
  return vector_reply((*index)->build(), [] { return protocol::ok_reply(); });
}

}  // namespace nuvrakv::server
