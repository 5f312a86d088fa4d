/*
 * Checks a tree from its root down against the checksums stored one level up. Each branch passes
 * its children's stored checksums to the next call, and the first mismatch ends the walk. Bad
 * layout or excess depth also answers false, while a failed read is returned as an error.
 */
#include "zelk/src/tree_store/btree.h"

#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_store/xxh3.h"

namespace zelk {

namespace {

StorageResult<bool> verify_page(PageStore& store, const TreeTypes& types, PageId id, Checksum expected, std::size_t& depth) {
  DepthScope level(depth);
  if (level.too_deep()) return false;
  ASSIGN_OR_RETURN(PageRef page, store.read_page(id, ReadHint::MaybeUncommitted));
  auto used = checked_used_length(page.bytes(), id, types);
  // The used length is checked first, since it bounds the bytes hashed.
  if (!used || xxh3_128(page.bytes().first(*used)) != expected) return false;
  if (page.bytes()[0] == kLeafPage) return true;
  auto branch = BranchView::open(page.bytes(), id, types);
  if (!branch) return false;
  for (std::uint32_t i = 0; i <= branch->num_keys(); ++i) {
    ASSIGN_OR_RETURN(const bool ok, verify_page(store, types, *branch->child_page(i), *branch->child_checksum(i), depth));
    if (!ok) return false;
  }
  return true;
}

}  // namespace

StorageResult<bool> verify_tree_checksums(PageStore& store, const TreeTypes& types, PageId id, Checksum expected) {
  std::size_t depth = 0;
  return verify_page(store, types, id, expected, depth);
}

}  // namespace zelk
