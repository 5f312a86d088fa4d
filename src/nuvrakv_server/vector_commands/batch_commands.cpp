/*
 * Adds many vectors to one index in a single call, from a binary block or from JSON text. Both
 * handlers check the argument count, decode the whole input, look the index up and only then pass
 * the items to the shared add step. Malformed input is therefore answered ahead of an unknown
 * index name.
 */
#include <fmt/format.h>

#include "src/nuvrakv_server/vector_commands/vector_arguments.h"
#include "src/nuvrakv_server/vector_commands/vector_commands.h"
#include "src/nuvrakv_server/vector_commands/vector_json.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// Stores the whole batch in one transaction, or nothing of it; the reply
// counts every item of the request, repeated ids included.
RespValue add_vectors_batch(lorpex::VectorIndex& index, const std::vector<lorpex::Item>& items) {
  return vector_reply(index.add_items(items),
                      [&] { return RespValue::integer(static_cast<std::int64_t>(items.size())); });
}

}  // namespace

RespValue handle_vector_addbatch(CommandContext& context) {
  // The 1 covers the index name alone, because the block comes in `raw_batch` and not in `args`.
  static constexpr VectorUsage usage{"VECTOR.ADDBATCH", "index_name <binary_data>", 1};
  if (auto refusal = refuse_argument_count(context.args, usage)) return std::move(*refusal);
  // The block is checked whole before the index is looked up.
  auto batch = decode_vector_batch(context.raw_batch);
  if (!batch) return std::move(batch).error();
  auto index = find_index(*context.vectors, context.args[0]);
  if (!index) return std::move(index).error();
  // The block states its own width, so even one without items can mismatch: an empty block of
  // width 3 is refused by an index of width 2.
  if (batch->dimensions != (*index)->dimensions()) {
    return protocol::error_reply(fmt::format("ERR dimension mismatch: index has {} dimensions, data has {}",
                                             (*index)->dimensions(), batch->dimensions));
  }
  return add_vectors_batch(**index, batch->items);
}

RespValue handle_vector_addmulti(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.ADDMULTI", "index_name [[id,[v1,v2,...]],...]", 2};
  if (auto refusal = refuse_argument_count(context.args, usage)) return std::move(*refusal);
  auto items = parse_items_json(context.args[1]);
  if (!items) return invalid_json_reply("invalid items JSON", items.error());
  auto index = find_index(*context.vectors, context.args[0]);
  if (!index) return std::move(index).error();
  // Lengths are not compared here, since each JSON vector has its own; `add_items` refuses the
  // whole batch if one differs.
  return add_vectors_batch(**index, *items);
}

}  // namespace nuvrakv::server
