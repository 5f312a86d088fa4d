/*
 * Builds an array reply of bulk strings in input order; empty input gives an empty array, not the
 * null array.
 */
#include "src/nuvrakv_server/protocol/resp_value.h"

namespace nuvrakv::protocol {

RespValue bulk_array_reply(const std::vector<std::string>& texts) {
  std::vector<RespValue> elements;
  elements.reserve(texts.size());
  for (const auto& text : texts) elements.emplace_back(BulkString{text});
  return Array{std::move(elements)};
}

}  // namespace nuvrakv::protocol
