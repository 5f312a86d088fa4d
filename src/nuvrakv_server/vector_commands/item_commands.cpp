/*
 * Handles the commands that add, delete, read, test and clear the items of one index. Each handler
 * checks the argument count, parses its arguments and then looks up the index in the context's
 * store; the first step that fails supplies the reply. A malformed id or vector is therefore
 * reported even when the index does not exist. The index call comes last, and vector_reply turns
 * its result into the reply, using the function passed along for the success case.
 */
#include "src/nuvrakv_server/vector_commands/float_text.h"
#include "src/nuvrakv_server/vector_commands/vector_arguments.h"
#include "src/nuvrakv_server/vector_commands/vector_commands.h"
#include "src/nuvrakv_server/vector_commands/vector_json.h"
#include "src/nuvrakv_server/vector_commands/vector_store.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// The id and index of DEL, GET and EXISTS, read in that order.
std::expected<std::pair<std::uint32_t, VectorIndexHandle>, RespValue> item_and_index(const CommandContext& context,
                                                                                    const VectorUsage& usage) {
  // This has to come first: the lines below read args[0] and args[1] without checking that they
  // are there.
  if (auto refusal = refuse_argument_count(context.args, usage)) return std::unexpected(std::move(*refusal));
  auto id = parse_item_id(context.args[1]);
  if (!id) return std::unexpected(invalid_item_id_reply());
  auto index = find_index(*context.vectors, context.args[0]);
  if (!index) return std::unexpected(std::move(index).error());
  // The pair carries the handle itself, so the caller holds the index until its reply is made.
  return std::pair(*id, std::move(*index));
}

// Turns the yes or no of DEL and EXISTS into a reply, so deleting an id that is not there answers
// 0 and is no error.
RespValue zero_or_one(bool value) { return RespValue::integer(value ? 1 : 0); }

}  // namespace

RespValue handle_vector_add(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.ADD", "index_name id [v1,v2,...]", 3};
  const auto& args = context.args;
  if (auto refusal = refuse_argument_count(args, usage)) return std::move(*refusal);
  auto id = parse_item_id(args[1]);
  if (!id) return invalid_item_id_reply();
  auto vector = parse_vector_json(args[2]);
  if (!vector) return invalid_json_reply("invalid vector JSON", vector.error());
  auto index = find_index(*context.vectors, context.args[0]);
  if (!index) return std::move(index).error();
  // The index refuses a wrong length, then a non-finite or all-zero cosine
  // vector, before it writes anything.
  return vector_reply((*index)->add_item(*id, *vector), [] { return protocol::ok_reply(); });
}

RespValue handle_vector_del(CommandContext& context) {
  auto found = item_and_index(context, {"VECTOR.DEL", "index_name id", 2});
  if (!found) return std::move(found).error();
  // The two names refer into `found`, which therefore has to stay alive until the reply is made.
  auto& [id, index] = *found;
  return vector_reply(index->delete_item(id), zero_or_one);
}

RespValue handle_vector_get(CommandContext& context) {
  auto found = item_and_index(context, {"VECTOR.GET", "index_name id", 2});
  if (!found) return std::move(found).error();
  auto& [id, index] = *found;
  // An empty optional means that there is no such item and becomes a null reply. A failed read is
  // an error and does not come through this function.
  return vector_reply(index->get_item(id), [](const std::optional<std::vector<float>>& vector) {
    return vector ? protocol::bulk_reply(format_vector_json(*vector)) : RespValue::null_bulk();
  });
}

RespValue handle_vector_exists(CommandContext& context) {
  auto found = item_and_index(context, {"VECTOR.EXISTS", "index_name id", 2});
  if (!found) return std::move(found).error();
  auto& [id, index] = *found;
  return vector_reply(index->contains(id), zero_or_one);
}

// There is no item to name, so this handler does its own checks and does not use item_and_index.
RespValue handle_vector_clear(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.CLEAR", "index_name", 1};
  if (auto refusal = refuse_argument_count(context.args, usage)) return std::move(*refusal);
  auto index = find_index(*context.vectors, context.args[0]);
  if (!index) return std::move(index).error();
  return vector_reply((*index)->clear(), [] { return protocol::ok_reply(); });
}

}  // namespace nuvrakv::server
