/*
 * Walks a tree depth first and hands the visitor the path of page ids from the root to each page,
 * parents before children. The whole recursion shares one path, pushed before a child and popped
 * after it. The multimap walk also asks subtree_roots for the trees hanging from each outer leaf
 * and continues into them with the plain walk.
 */
#include "zelk/src/tree_store/btree.h"

#include "zelk/src/tree_store/node_page.h"

namespace zelk {

namespace {

StorageResult<void> visit_pages(PageStore& store, std::vector<PageId>& path, const PagePathVisitor& visitor) {
  // Twice the limit, because the path may already hold up to 64 outer levels when a multimap leaf
  // starts a subtree of up to 64 more. A cycle of pages ends here.
  if (path.size() > 2 * kMaxTreeDepth) return std::unexpected(tree_too_deep(path.back()));
  visitor(path);
  const PageId id = path.back();
  ASSIGN_OR_RETURN(PageRef page, store.read_page(id, ReadHint::MaybeUncommitted));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), id));
  if (type == kLeafPage) return {};
  ASSIGN_OR_RETURN(const std::vector<PageId> children, branch_child_ids(page.bytes(), id));
  for (const PageId child : children) {
    path.push_back(child);
    // An error leaves the path unpopped, which is harmless as it unwinds to the function that owns
    // the path.
    RETURN_IF_ERROR(visit_pages(store, path, visitor));
    path.pop_back();
  }
  return {};
}

StorageResult<void> visit_multimap_pages(PageStore& store, std::vector<PageId>& path, const SubtreeRoots& subtree_roots,
                                         const PagePathVisitor& visitor) {
  if (path.size() > kMaxTreeDepth) return std::unexpected(tree_too_deep(path.back()));
  visitor(path);
  const PageId id = path.back();
  ASSIGN_OR_RETURN(PageRef page, store.read_page(id, ReadHint::MaybeUncommitted));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), id));
  if (type == kLeafPage) {
    ASSIGN_OR_RETURN(const std::vector<TreeRoot> roots, subtree_roots(page));
    for (const TreeRoot& root : roots) {
      path.push_back(root.root);
      RETURN_IF_ERROR(visit_pages(store, path, visitor));
      path.pop_back();
    }
    return {};
  }
  ASSIGN_OR_RETURN(const std::vector<PageId> children, branch_child_ids(page.bytes(), id));
  for (const PageId child : children) {
    path.push_back(child);
    RETURN_IF_ERROR(visit_multimap_pages(store, path, subtree_roots, visitor));
    path.pop_back();
  }
  return {};
}

}  // namespace

StorageResult<void> visit_tree_pages(PageStore& store, PageId root, const PagePathVisitor& visitor) {
  std::vector<PageId> path{root};
  return visit_pages(store, path, visitor);
}

StorageResult<void> visit_multimap_tree_pages(PageStore& store, PageId root, const SubtreeRoots& subtree_roots,
                                              const PagePathVisitor& visitor) {
  std::vector<PageId> path{root};
  return visit_multimap_pages(store, path, subtree_roots, visitor);
}

}  // namespace zelk
