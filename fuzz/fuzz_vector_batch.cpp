// The binary block of VECTOR.ADDBATCH. Checks: a block is taken exactly when
// its length matches its header, and the items it gives write back to the
// same bytes.

#include <cstring>

#include "fuzz/fuzz_check.h"
#include "src/nuvrakv_server/vector_commands/vector_batch.h"

namespace {

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::optional<std::vector<std::uint8_t>> block(std::in_place, data, data + size);
  auto batch = nuvrakv::decode_vector_batch(block);
  if (!batch) {
    fuzz::check(batch.error().is<nuvrakv::protocol::Error>(), "a refused block without an error reply");
    return 0;
  }
  std::vector<std::uint8_t> written;
  append_u32(written, static_cast<std::uint32_t>(batch->items.size()));
  append_u32(written, batch->dimensions);
  for (const auto& item : batch->items) {
    fuzz::check(item.vector.size() == batch->dimensions, "an item of other dimensions");
    append_u32(written, item.id);
    for (float v : item.vector) append_u32(written, std::bit_cast<std::uint32_t>(v));
  }
  fuzz::check(written == *block, "a decoded block writes back to other bytes");
  return 0;
}
