// One region header as read from a database file of format 2. Checks: a
// decoded allocator encodes to a form that decodes to the same allocator,
// and it serves, records and takes back pages without a crash.

#include "fuzz/fuzz_check.h"
#include "zelk/src/tree_store/page_store/region_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto allocator = zelk::decode_region_header({data, size});
  if (!allocator) {
    fuzz::check(allocator.error().is<zelk::StorageFailure::Corrupted>(), "a refusal that is not a corruption error");
    return 0;
  }
  const auto form = allocator->to_bytes();
  fuzz::check(form.size() == allocator->byte_length(), "byte_length differs from the form");
  auto again = zelk::BuddyAllocator::from_bytes(form);
  fuzz::check(again && *again == *allocator, "an allocator changes on a round trip");

  std::vector<std::pair<std::uint32_t, std::uint8_t>> taken;
  for (std::uint8_t order = 0; order <= allocator->max_order(); ++order) {
    if (auto page = allocator->alloc(order)) {
      fuzz::check(allocator->is_allocated(*page, order), "an allocated page is not marked allocated");
      fuzz::check((std::uint64_t{*page} + 1) << order <= allocator->len(), "an allocated page lies past the region");
      taken.emplace_back(*page, order);
    }
  }
  for (auto [page, order] : taken) allocator->free(page, order);
  (void)allocator->record_alloc(size % (allocator->len() + 1), static_cast<std::uint8_t>(size % 3));
  if (allocator->len() < allocator->capacity()) allocator->resize(allocator->len() + 1);
  if (allocator->len() > 0) allocator->resize(allocator->len() - 1);
  return 0;
}
