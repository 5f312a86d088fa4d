// A stored Item or Links value and the portable Roaring bitmap inside a
// Links value. Checks: both bitmap readers (the validating one that hands
// the bytes on to CRoaring and the one that lists ids) accept the same
// bytes and read the same ids; a decoded node encodes to a value that
// decodes to the same node; an Item node's encoding is the stored bytes.

#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "lorpex/src/node.h"

namespace {

void check_bitmap(lorpex::Bytes bytes) {
  auto bitmap = lorpex::read_portable(bytes);
  std::vector<std::uint32_t> ids;
  auto listed = lorpex::read_portable_ids(bytes, ids, 1u << 22);
  fuzz::check(bitmap.has_value() == listed.has_value(), "the two bitmap readers disagree on the bytes");
  if (!bitmap) return;
  fuzz::check(lorpex::bitmap_ids(*bitmap) == ids, "the two bitmap readers read different ids");
  lorpex::ByteBuffer form;
  lorpex::append_portable(form, *bitmap);
  fuzz::check(form.size() == lorpex::portable_size(*bitmap), "portable_size differs from the form");
  auto again = lorpex::read_portable(form);
  fuzz::check(again && *again == *bitmap, "a bitmap changes on a round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const lorpex::Bytes bytes(data, size);
  if (size > 0) check_bitmap(bytes.subspan(1));
  auto node = lorpex::decode_node(bytes);
  if (!node) return 0;
  const lorpex::ByteBuffer encoded = lorpex::encode_node(*node);
  if (const auto* item = std::get_if<lorpex::ItemNode>(&*node)) {
    fuzz::check(std::ranges::equal(encoded, bytes), "an Item node encodes to other bytes");
    auto again = lorpex::decode_item_node(encoded, item->dimensions());
    fuzz::check(again.has_value(), "an Item node of its own dimensions is refused");
    for (std::size_t i = 0; i < item->dimensions(); ++i) (void)item->component(i);
  } else {
    auto links = lorpex::decode_links_node(encoded);
    fuzz::check(links && *links == std::get<lorpex::LinksNode>(*node).links, "a Links node changes on a round trip");
  }
  return 0;
}
