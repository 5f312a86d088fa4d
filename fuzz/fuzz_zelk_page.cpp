// A leaf or branch page of a tree as read from a damaged file. The first
// byte picks the tree's key and value types, the rest is the page.
// Checks: the views never read outside the page; a page that passes the
// layout check and whose every entry can be read is exactly what the page
// encoder writes for those entries.

#include <algorithm>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_builders.h"

namespace {

using zelk::Bytes;

constexpr zelk::TreeTypes kTypes[] = {zelk::kTextTableTypes,    zelk::kCatalogTypes,
                                      zelk::kSavepointTableTypes, zelk::kNextSavepointTypes,
                                      zelk::kPageListTableTypes,  zelk::kAllocatorStateTypes};
const zelk::PageId kId{0, 7, 0};

// A query of the key type's width (callers pass only those), taken from the
// page's second half; none when the page is too short for one.
std::optional<Bytes> query_from(Bytes page, const zelk::TreeTypes& types) {
  const Bytes half = page.subspan(page.size() / 2);
  if (!types.fixed_key_width) return half;
  if (half.size() < *types.fixed_key_width) return std::nullopt;
  return half.first(*types.fixed_key_width);
}

// Byte 1 of both kinds and bytes 4..7 of a branch are never written.
bool same_written_bytes(std::vector<std::uint8_t> read, std::vector<std::uint8_t> built, bool leaf) {
  for (auto* bytes : {&read, &built}) {
    (*bytes)[1] = 0;
    if (!leaf) std::fill(bytes->begin() + 4, bytes->begin() + 8, 0);
  }
  return read == built;
}

void check_leaf(Bytes page, const zelk::TreeTypes& types, std::optional<std::uint32_t> used) {
  auto leaf = zelk::LeafView::open(page, kId, types);
  if (!leaf) return;
  std::vector<zelk::LeafEntry> entries;
  std::uint64_t key_bytes = 0, value_bytes = 0;
  for (std::uint32_t i = 0; i < leaf->num_pairs(); ++i) {
    (void)leaf->entry_offsets(i);
    auto entry = leaf->entry(i);
    if (!entry) continue;
    (void)leaf->search(entry->key);
    entries.push_back(*entry);
    key_bytes += entry->key.size();
    value_bytes += entry->value.size();
  }
  (void)leaf->total_length();
  (void)leaf->length_of_pairs(0, leaf->num_pairs());
  if (auto query = query_from(page, types)) (void)leaf->search(*query);
  if (!used || entries.size() != leaf->num_pairs()) return;
  std::vector<std::uint8_t> built(zelk::leaf_size(types, entries.size(), key_bytes, value_bytes));
  if (built.size() != *used) return;  // entries that overlap or leave gaps
  zelk::encode_leaf(built, types, entries);
  std::vector<std::uint8_t> read(page.begin(), page.begin() + built.size());
  fuzz::check(same_written_bytes(std::move(read), std::move(built), true), "a readable leaf is not what the encoder writes");
}

void check_branch(Bytes page, const zelk::TreeTypes& types, std::optional<std::uint32_t> used) {
  auto branch = zelk::BranchView::open(page, kId, types);
  if (!branch) return;
  const std::uint32_t n = branch->num_keys();
  std::vector<Bytes> keys;
  std::vector<zelk::BranchChild> children;
  std::uint64_t key_bytes = 0;
  for (std::uint32_t i = 0; i <= n; ++i) {
    auto child = branch->child_page(i);
    auto checksum = branch->child_checksum(i);
    if (child && checksum) children.push_back({*child, *checksum});
    if (i == n) break;
    if (auto key = branch->key(i)) {
      (void)branch->child_for_key(*key);
      keys.push_back(*key);
      key_bytes += key->size();
    }
  }
  if (auto query = query_from(page, types)) (void)branch->child_for_key(*query);
  (void)branch->end_of_keys();
  if (!used || keys.size() != n || children.size() != n + 1) return;
  std::vector<std::uint8_t> built(zelk::branch_size(types, n, key_bytes));
  if (built.size() != *used) return;
  zelk::encode_branch(built, types, children, keys);
  // A child's packed id keeps only the bits that name a page.
  std::vector<std::uint8_t> read(page.begin(), page.begin() + built.size());
  for (std::uint32_t i = 0; i <= n; ++i) {
    const std::uint64_t packed = children[i].page.to_packed();
    for (int b = 0; b < 8; ++b) read[zelk::branch_child_at(n, i) + b] = static_cast<std::uint8_t>(packed >> (8 * b));
  }
  fuzz::check(same_written_bytes(std::move(read), std::move(built), false), "a readable branch is not what the encoder writes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const zelk::TreeTypes& types = kTypes[data[0] % std::size(kTypes)];
  const Bytes page(data + 1, size - 1);
  auto used = zelk::checked_used_length(page, kId, types);
  if (used) fuzz::check(*used <= page.size(), "a used length past the page");
  auto type = zelk::page_type(page, kId);
  if (!type) return 0;
  const std::optional<std::uint32_t> used_length = used ? std::optional(*used) : std::nullopt;
  if (*type == zelk::kLeafPage) check_leaf(page, types, used_length);
  if (*type == zelk::kBranchPage) check_branch(page, types, used_length);
  return 0;
}
