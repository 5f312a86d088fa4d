// The JSON readers of VECTOR.ADD, VECTOR.SEARCH and VECTOR.ADDMULTI. The
// first byte picks the reader. Checks: what a reader accepts is JSON to
// nlohmann-json too, an array of as many elements; a vector of finite
// floats shown by VECTOR.GET's formatter reads back bit for bit.

#include <bit>
#include <cmath>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_check.h"
#include "src/nuvrakv_server/vector_commands/float_text.h"
#include "src/nuvrakv_server/vector_commands/vector_json.h"

namespace {

void check_shown_vector_reads_back(const std::vector<float>& vector) {
  if (!std::ranges::all_of(vector, [](float v) { return std::isfinite(v); })) return;
  auto again = nuvrakv::parse_vector_json(nuvrakv::format_vector_json(vector));
  fuzz::check(again.has_value(), "a formatted vector does not read back");
  fuzz::check(again->size() == vector.size(), "a formatted vector reads back to another length");
  for (std::size_t i = 0; i < vector.size(); ++i) {
    fuzz::check(std::bit_cast<std::uint32_t>((*again)[i]) == std::bit_cast<std::uint32_t>(vector[i]),
                "a formatted float reads back to another float");
  }
}

std::size_t json_array_size(std::string_view text) {
  auto json = nlohmann::json::parse(text, nullptr, false);
  fuzz::check(!json.is_discarded() && json.is_array(), "accepted text that is no JSON array");
  return json.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text({data + 1, size - 1});
  if (data[0] % 2 == 0) {
    auto vector = nuvrakv::parse_vector_json(text);
    if (!vector) return 0;
    fuzz::check(json_array_size(text) == vector->size(), "nlohmann-json counts other elements");
    check_shown_vector_reads_back(*vector);
  } else {
    auto items = nuvrakv::parse_items_json(text);
    if (!items) return 0;
    fuzz::check(json_array_size(text) == items->size(), "nlohmann-json counts other items");
    for (const auto& item : *items) check_shown_vector_reads_back(item.vector);
  }
  return 0;
}
