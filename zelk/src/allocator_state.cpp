/*
 * Reads back the allocator state saved in a system table and decides whether it can be used.
 * Opening the table checks the commit kind, the stored definition and the commit id; loading then
 * decodes the rows into Allocators. Failed storage reads and mismatched table types come back as
 * errors, while absent, stale or undecodable state comes back as an empty optional.
 */
#include "zelk/src/allocator_state.h"

#include "zelk/src/tree_store/table_tree.h"

namespace zelk {

namespace {

TableType key_type() { return {allocator_state_key_type_name(), AllocatorStateKey::kWidth}; }
TableType value_type() { return {bytes_type_name(), std::nullopt}; }

// Copies the value out, so the result does not depend on the lifetime of what the lookup returned.
StorageResult<std::optional<std::vector<std::uint8_t>>> row(const TreeReader& table, AllocatorStateKey key) {
  ASSIGN_OR_RETURN(auto found, table.get(key.to_bytes()));
  if (!found) return std::optional<std::vector<std::uint8_t>>{};
  auto value = found->value();
  return std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>(value.begin(), value.end()));
}

}  // namespace

StoredTableDefinition allocator_state_definition(std::optional<TreeRoot> root, std::uint64_t length) {
  StoredTableDefinition d = StoredTableDefinition::empty(key_type(), value_type());
  d.root = root;
  d.table_length = length;
  return d;
}

StorageResult<std::optional<TreeReader>> open_allocator_state_table(const std::shared_ptr<PageStore>& store) {
  if (!store->used_two_phase_commit()) return std::optional<TreeReader>{};
  ASSIGN_OR_RETURN(TreeReader catalog,
                  TreeReader::make(store->system_root(), ReadHint::MaybeUncommitted, store, kCatalogTypes));
  auto unexpected = [](const TableError& e) { return std::unexpected(e.into_storage("Unexpected TableError: ")); };
  auto definition = lookup_table_definition(catalog, kAllocatorStateTable);
  if (!definition) return unexpected(definition.error());
  // The check above catches a failed lookup, this one a table that does not exist.
  if (!*definition) return std::optional<TreeReader>{};
  auto checked = check_table_types(**definition, kAllocatorStateTable, key_type(), value_type());
  if (!checked) return unexpected(checked.error());
  ASSIGN_OR_RETURN(TreeReader table, TreeReader::make((*definition)->root, ReadHint::MaybeUncommitted, store,
                                                      kAllocatorStateTypes));
  ASSIGN_OR_RETURN(auto txn_row, row(table, {AllocatorStateKey::Tag::TransactionId, 0}));
  // A missing or malformed id row means the state is not current: repair.
  if (!txn_row || txn_row->size() != 8) return std::optional<TreeReader>{};
  ASSIGN_OR_RETURN(std::uint64_t saved_for, u64_from_bytes(*txn_row));
  ASSIGN_OR_RETURN(TransactionId latest, store->last_committed_txn_id());
  // State saved for commit 41 is refused once commit 42 is the latest, because pages may have been
  // allocated or freed since.
  if (saved_for != latest) return std::optional<TreeReader>{};
  return std::optional<TreeReader>(std::move(table));
}

// Relies only on the checks made while opening the table; region and tracker rows are not decoded,
// so load_saved_allocator_state can still return nothing after a true here.
StorageResult<bool> saved_allocator_state_is_current(const std::shared_ptr<PageStore>& store) {
  ASSIGN_OR_RETURN(auto table, open_allocator_state_table(store));
  return table.has_value();
}

StorageResult<std::optional<Allocators>> load_saved_allocator_state(const std::shared_ptr<PageStore>& store) {
  ASSIGN_OR_RETURN(auto table, open_allocator_state_table(store));
  if (!table) return std::optional<Allocators>{};
  Allocators allocators;
  ASSIGN_OR_RETURN(RangeIter rows, table->iter());
  bool have_tracker = false;
  while (true) {
    ASSIGN_OR_RETURN(auto entry, rows.next());
    if (!entry) break;
    auto key = AllocatorStateKey::from_bytes(entry->key.value());
    if (!key) return std::optional<Allocators>{};
    if (key->tag == AllocatorStateKey::Tag::Region) {
      // Region rows must arrive as 0, 1, 2 and so on, because the position in the vector is the
      // region number. With rows 0 and 2, the second finds a size of 1 and the whole state is
      // given up.
      if (key->region != allocators.region_allocators.size()) return std::optional<Allocators>{};
      auto allocator = BuddyAllocator::from_bytes(entry->value.value());
      if (!allocator) return std::optional<Allocators>{};
      allocators.region_allocators.push_back(std::move(*allocator));
    } else if (key->tag == AllocatorStateKey::Tag::RegionTracker) {
      auto tracker = RegionTracker::from_bytes(entry->value.value());
      if (!tracker) return std::optional<Allocators>{};
      allocators.region_tracker = std::move(*tracker);
      have_tracker = true;
    }
  }
  // The id row takes neither branch above, as opening the table already checked it. The tracker
  // and at least one region are both required.
  if (!have_tracker || allocators.region_allocators.empty()) return std::optional<Allocators>{};
  return std::optional<Allocators>(std::move(allocators));
}

}  // namespace zelk
