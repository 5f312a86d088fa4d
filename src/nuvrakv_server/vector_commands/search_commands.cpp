/*
 * Answers the two nearest-neighbour searches, one around a vector given in the command and one
 * around a stored item. Both check the argument count, parse the words in the order they are
 * written and look the index up last, so malformed input is reported before a missing index. The
 * index does the search, and search_results_reply turns its hits into nested arrays.
 */
#include "src/nuvrakv_server/vector_commands/float_text.h"
#include "src/nuvrakv_server/vector_commands/vector_arguments.h"
#include "src/nuvrakv_server/vector_commands/vector_commands.h"
#include "src/nuvrakv_server/vector_commands/vector_json.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// [[id, distance text], ...], nearest first.
RespValue search_results_reply(const std::vector<lorpex::SearchResult>& results) {
  // The hits are copied in the order they arrive; nothing is sorted here, so nearest first rests
  // on the index returning them that way.
  std::vector<RespValue> pairs;
  pairs.reserve(results.size());
  for (const lorpex::SearchResult& result : results) {
    pairs.push_back(RespValue::array({RespValue::integer(result.item), protocol::bulk_reply(distance_text(result.distance))}));
  }
  return RespValue::array(std::move(pairs));
}

}  // namespace

// Words after k are passed over, EF_SEARCH and its value included: the
// search always uses the candidate size the index was created with.
RespValue handle_vector_search(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.SEARCH", "index_name [v1,v2,...] k [EF_SEARCH n]", 3};
  const auto& args = context.args;
  if (auto refusal = refuse_argument_count(args, usage)) return std::move(*refusal);
  auto query = parse_vector_json(args[1]);
  if (!query) return invalid_json_reply("invalid vector JSON", query.error());
  // k has no upper limit tied to the number of items; a larger k is passed on as it is.
  auto k = parse_positive_integer(args[2]);
  if (!k) return invalid_k_reply();
  auto index = find_index(*context.vectors, args[0]);
  if (!index) return std::move(index).error();
  return vector_reply((*index)->search(*query, *k), search_results_reply);
}

RespValue handle_vector_searchbyid(CommandContext& context) {
  static constexpr VectorUsage usage{"VECTOR.SEARCHBYID", "index_name id k", 3};
  const auto& args = context.args;
  if (auto refusal = refuse_argument_count(args, usage)) return std::move(*refusal);
  // The id is read before k, so when both are bad the id is the one reported.
  auto id = parse_item_id(args[1]);
  if (!id) return invalid_item_id_reply();
  auto k = parse_positive_integer(args[2]);
  if (!k) return invalid_k_reply();
  auto index = find_index(*context.vectors, args[0]);
  if (!index) return std::move(index).error();
  return vector_reply((*index)->search_by_item(*id, *k), search_results_reply);
}

}  // namespace nuvrakv::server
