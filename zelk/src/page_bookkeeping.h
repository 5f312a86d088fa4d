#pragma once

// The rows that remember pages across commits: pages a transaction made
// unreachable (freed by a later durable commit once no snapshot can reach
// them) and pages it allocated (kept while a savepoint exists). Each row is
// keyed (transaction id, pagination) and holds a PageList reserved at its
// table's full row length:
//   0        2  count n, u16
//   2 + 8i   8  i-th packed PageId, u64
//   2 + 8n   .. zero up to the row length

#include <cstdint>
#include <functional>
#include <string>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/table_tree.h"

namespace zelk {

inline constexpr std::uint32_t kDataPageListRow = 3202;    // data_pages_unreachable, data_pages_allocated
inline constexpr std::uint32_t kSystemPageListRow = 1602;  // system_pages_unreachable
inline constexpr std::uint32_t kLegacyFreedRow = 802;      // the legacy freed tree

inline const std::string kDataPagesUnreachable = "data_pages_unreachable";
inline const std::string kDataPagesAllocated = "data_pages_allocated";
inline const std::string kSystemPagesUnreachable = "system_pages_unreachable";

TableType page_list_key_type();
TableType page_list_value_type();

// Opens a page-list table of the system catalog, creating an empty one when
// missing. A stored table of other types is "Internal error. System table is
// corrupted: ...".
StorageResult<TreeWriter> open_or_create_page_list_table(TableTree& system_catalog, const std::string& name);
// Stages the table's root in the system catalog, as closing a table does.
void close_system_table(TableTree& system_catalog, const std::string& name, const TreeWriter& table);

// Writes the pages of `source` into rows (txn, pagination...) of `row_length`
// bytes, the last ids of the list first, until `source` is empty. The list is
// re-read after every row: the row's own insert may add pages to it, and
// `refill` may move more in.
StorageResult<void> write_page_list_rows(TreeWriter& tree, TransactionId txn, FreedPageList& source,
                                         std::uint32_t row_length, std::uint64_t& pagination,
                                         const std::function<void()>& refill = {});

// Removes every row of a transaction below `bound`, handing each page it
// lists to `on_page` first.
StorageResult<void> drain_page_list_rows(TreeWriter& tree, TransactionId bound,
                                         const std::function<void(PageId)>& on_page);

// Whether the tree holds at least one row.
StorageResult<bool> has_rows(const TreeWriter& tree);

// Moves every page of `from` to the end of `to`.
void move_pages(FreedPageList& from, FreedPageList& to);

}  // namespace zelk
