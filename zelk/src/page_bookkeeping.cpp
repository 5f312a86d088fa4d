/*
 * Stores lists of page ids as rows of system tables and reads them back. A table is opened as a
 * TreeWriter, rows are written or drained through it, and its new root is then staged in the
 * catalog, without which the catalog would still name the old root. The id lists are shared and
 * guarded by their own mutex, which is held just while a list is read or changed and not during a
 * tree operation.
 */
#include "zelk/src/page_bookkeeping.h"

#include <algorithm>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

// Keys have a fixed width; values have none, because tables with different row lengths share this
// type.
TableType page_list_key_type() { return {txn_pagination_type_name(), TransactionIdWithPagination::kWidth}; }
TableType page_list_value_type() { return {page_list_type_name(), std::nullopt}; }

StorageResult<TreeWriter> open_or_create_page_list_table(TableTree& system_catalog, const std::string& name) {
  auto corrupted = [&](const TableError& error) {
    return error.into_storage("Internal error. System table is corrupted: ");
  };
  auto found = system_catalog.lookup_current(name);
  if (!found) return std::unexpected(corrupted(found.error()));
  std::optional<TreeRoot> root;
  if (*found) {
    auto checked = check_table_types(**found, name, page_list_key_type(), page_list_value_type());
    if (!checked) return std::unexpected(corrupted(checked.error()));
    root = (*found)->root;
  } else {
    RETURN_IF_ERROR(system_catalog.put(name, StoredTableDefinition::empty(page_list_key_type(), page_list_value_type())));
  }
  TreeWriteContext context = system_catalog.context();
  // The copied context gets a tracker of its own, so this tree does not share the catalog's.
  context.tracker = PageTracker::make();
  return TreeWriter(root, kPageListTableTypes, std::move(context));
}

// Call it after the last insert or remove, since it takes the root the writer has at that moment.
void close_system_table(TableTree& system_catalog, const std::string& name, const TreeWriter& table) {
  system_catalog.stage(name, table.root());
}

StorageResult<void> write_page_list_rows(TreeWriter& tree, TransactionId txn, FreedPageList& source,
                                         std::uint32_t row_length, std::uint64_t& pagination,
                                         const std::function<void()>& refill) {
  // Two bytes hold the count and eight each id, so a row of 3202 bytes takes 400 ids and one of
  // 802 takes 100. A row needs at least 10 bytes, or the loop would make no progress.
  const std::size_t capacity = (row_length - 2) / 8;
  auto empty = [&] {
    std::lock_guard lock(source.mutex);
    return source.pages.empty();
  };
  while (!empty()) {
    const auto key = TransactionIdWithPagination{txn, pagination}.to_bytes();
    ASSIGN_OR_RETURN(ValueGuardMut row, tree.insert_reserved(key, row_length));
    std::span<std::uint8_t> bytes = row.value();
    {
      std::lock_guard lock(source.mutex);
      // Counted after the insert, so ids it added are included. With 950 ids and a capacity of
      // 400, the rows take ids 550 to 949, 150 to 549 and 0 to 149, if none are added meanwhile.
      // Taking the tail lets resize drop them without shifting the rest.
      const std::size_t n = std::min(capacity, source.pages.size());
      const std::size_t first = source.pages.size() - n;
      le::put_u16(bytes, 0, static_cast<std::uint16_t>(n));
      for (std::size_t i = 0; i < n; ++i) le::put_u64(bytes, 2 + 8 * i, source.pages[first + i].to_packed());
      source.pages.resize(first);
    }
    // The counter belongs to the caller, so a later call for the same transaction continues with
    // fresh keys and does not replace rows.
    pagination += 1;
    if (refill) refill();
  }
  return {};
}

StorageResult<void> drain_page_list_rows(TreeWriter& tree, TransactionId bound,
                                         const std::function<void(PageId)>& on_page) {
  std::vector<std::array<std::uint8_t, TransactionIdWithPagination::kWidth>> keys;
  {
    const auto end = TransactionIdWithPagination{bound, 0}.to_bytes();
    // The end is exclusive: a bound of 7 covers all rows of transactions up to 6 and none of 7.
    ASSIGN_OR_RETURN(RangeIter rows, tree.range(std::nullopt, EndBound{{end.begin(), end.end()}, false}));
    while (true) {
      ASSIGN_OR_RETURN(auto row, rows.next());
      if (!row) break;
      ASSIGN_OR_RETURN(PageList list, PageList::from_bytes(row->value.value()));
      for (PageId page : list.pages) on_page(page);
      auto key = row->key.value();
      // Guards the copy into the fixed-size array below.
      if (key.size() != TransactionIdWithPagination::kWidth) {
        return std::unexpected(StorageFailure::corrupted("Page list row with a key of the wrong width"));
      }
      keys.emplace_back();
      std::copy(key.begin(), key.end(), keys.back().begin());
    }
  }
  // Removal waits until the iterator is gone, as it changes the tree being walked. An error before
  // this point leaves all rows in place, though `on_page` may already have seen some of their
  // pages.
  for (const auto& key : keys) RETURN_IF_ERROR(tree.remove(key));
  return {};
}

StorageResult<bool> has_rows(const TreeWriter& tree) {
  ASSIGN_OR_RETURN(RangeIter rows, tree.iter());
  ASSIGN_OR_RETURN(auto first, rows.next());
  return first.has_value();
}

// The two locks are not held together, so opposite moves cannot deadlock, and passing the same
// list twice leaves it unchanged. Between the locks the pages are in neither list.
void move_pages(FreedPageList& from, FreedPageList& to) {
  std::vector<PageId> moved;
  {
    std::lock_guard lock(from.mutex);
    moved.swap(from.pages);
  }
  std::lock_guard lock(to.mutex);
  to.pages.insert(to.pages.end(), moved.begin(), moved.end());
}

}  // namespace zelk
