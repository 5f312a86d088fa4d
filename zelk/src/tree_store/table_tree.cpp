/*
 * Keeps the catalog of tables in step with the table trees it points to, and walks all those trees
 * for checksum checks and for marking pages allocated. Lookups parse and check a definition on the
 * way out. A closed table's new root waits in the pending map until flush_pending_table_updates
 * finalises the table's tree and writes the root into its definition, or until
 * clear_root_updates_and_close drops it. Both whole-catalog walks deal with the catalog tree
 * first, then read the definitions from it, and then follow the root of each table that has one.
 */
#include "zelk/src/tree_store/table_tree.h"

#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

namespace {

// The tree types of a stored table, for walking its pages.
TreeTypes types_of(const StoredTableDefinition& d) {
  // The order is compare_str_keys whatever the table's key type, so these types suit work that
  // goes page by page, not a search by key.
  return TreeTypes{d.fixed_key_width, d.fixed_value_width, compare_str_keys, false};
}

// Multimap values: first byte 1, a value set kept inline; first byte 3, a
// value set in its own tree, whose TreeRoot follows in 32 bytes.
constexpr std::uint8_t kInlineValues = 1;
constexpr std::uint8_t kSubtreeValues = 3;

// Returns the roots of the value sets that one page's pairs keep in trees of their own. A page
// that is not a leaf gives an empty list, so a walker may call this on whatever page it meets.
StorageResult<std::vector<TreeRoot>> collect_multimap_subtree_roots(const PageRef& page, const TreeTypes& types) {
  std::vector<TreeRoot> roots;
  ASSIGN_OR_RETURN(std::uint8_t type, page_type(page.bytes(), page.page_id()));
  if (type != kLeafPage) return roots;
  ASSIGN_OR_RETURN(LeafView leaf, LeafView::open(page.bytes(), page.page_id(), types));
  for (std::uint32_t i = 0; i < leaf.num_pairs(); ++i) {
    auto entry = leaf.entry(i);
    if (!entry || entry->value.empty()) return std::unexpected(page_corrupted(true, page.page_id(), "Bad pair"));
    if (entry->value[0] == kInlineValues) continue;
    // A subtree value needs at least 33 bytes, the tag and the 32-byte root; the check must come
    // before subspan and first, which have no error result of their own.
    if (entry->value[0] != kSubtreeValues || entry->value.size() < 1 + TreeRoot::kSerializedSize) {
      return std::unexpected(page_corrupted(true, page.page_id(), "Bad multimap value"));
    }
    roots.push_back(TreeRoot::from_bytes(entry->value.subspan(1).first<TreeRoot::kSerializedSize>()));
  }
  return roots;
}

// Every definition of a catalog, in name order.
StorageResult<std::vector<std::pair<std::string, StoredTableDefinition>>> all_definitions(
    std::shared_ptr<PageStore> store, const std::optional<TreeRoot>& catalog_root) {
  std::vector<std::pair<std::string, StoredTableDefinition>> out;
  ASSIGN_OR_RETURN(RangeIter iter,
                  open_full_range_iter(std::move(store), kCatalogTypes, catalog_root, ReadHint::MaybeUncommitted));
  while (true) {
    ASSIGN_OR_RETURN(auto entry, iter.next());
    if (!entry) return out;
    ASSIGN_OR_RETURN(std::string_view name, entry->key.as_str());
    ASSIGN_OR_RETURN(auto definition, parse_table_definition(entry->value.value(), name));
    // The name is a view, so it is copied before the next step of the iterator replaces the entry.
    out.emplace_back(std::string(name), std::move(definition));
  }
}

}  // namespace

std::expected<std::optional<StoredTableDefinition>, TableError> definition_from_lookup(
    StorageResult<std::optional<ValueGuard>> found, const std::string& table) {
  // A failed read, a missing name and a definition that cannot be opened stay apart: the first and
  // last are errors, the middle one an empty optional.
  if (!found) return std::unexpected(TableError(std::move(found).error()));
  if (!*found) return std::optional<StoredTableDefinition>{};
  auto definition = parse_table_definition((*found)->value(), table);
  if (!definition) return std::unexpected(TableError(std::move(definition).error()));
  RETURN_IF_ERROR(check_table_definition(*definition, table));
  return std::optional<StoredTableDefinition>(std::move(*definition));
}

std::expected<std::optional<StoredTableDefinition>, TableError> lookup_table_definition(const TreeReader& catalog,
                                                                                       const std::string& table) {
  return definition_from_lookup(catalog.get(as_bytes(table)), table);
}

std::expected<std::optional<StoredTableDefinition>, TableError> TableTree::lookup(const std::string& table) const {
  return definition_from_lookup(tree_.get(as_bytes(table)), table);
}

std::expected<std::optional<StoredTableDefinition>, TableError> TableTree::lookup_current(
    const std::string& table) const {
  ASSIGN_OR_RETURN(auto definition, lookup(table));
  auto staged = pending_.find(table);
  // A staged root is an overlay on a stored definition and does not bring a table into being: with
  // no definition in the catalog the result stays empty.
  if (definition && staged != pending_.end()) {
    definition->root = staged->second.root;
    definition->table_length = staged->second.length;
  }
  return definition;
}

StorageResult<void> TableTree::put(const std::string& table, const StoredTableDefinition& definition) {
  return tree_.set(as_bytes(table), serialize_table_definition(definition));
}

StorageResult<void> TableTree::overwrite_in_place(const std::string& table, const StoredTableDefinition& definition) {
  return tree_.overwrite_in_place(as_bytes(table), serialize_table_definition(definition));
}

StorageResult<bool> TableTree::remove(const std::string& table) {
  ASSIGN_OR_RETURN(auto removed, tree_.remove(as_bytes(table)));
  return removed.has_value();
}

void TableTree::stage(const std::string& table, std::optional<TreeRoot> root) {
  // Staging again replaces the earlier root. No root means an emptied table, so its length is 0.
  pending_[table] = StagedRoot{root, root ? root->length : 0};
}

StorageResult<void> TableTree::flush_pending_table_updates() {
  // The map is taken out before the first step that can fail, so an early return leaves nothing
  // staged.
  auto pending = std::exchange(pending_, {});
  for (auto& [name, staged] : pending) {
    auto found = lookup(name);
    // lookup also runs check_table_definition, so a multimap or an unsupported alignment stops the
    // flush here, reported as a storage failure.
    if (!found) return std::unexpected(found.error().into_storage("Unexpected TableError: "));
    // The table was in the catalog when it was opened; a damaged catalog
    // page can hide it from this second lookup.
    if (!found->has_value()) return std::unexpected(StorageFailure::corrupted("Staged table " + name + " is missing from its catalog"));
    StoredTableDefinition definition = std::move(**found);
    // A table closed with the root it already had needs no catalog write.
    if (definition.root == staged.root) continue;
    // Pages of this transaction still need their checksums, and finalising them can change the
    // root's own checksum. So the root is read back from the writer after finalize_root and before
    // the definition is stored; storing the staged root as it was would record an outdated
    // checksum.
    if (staged.root && context().store->is_uncommitted(staged.root->root)) {
      TreeWriter table_tree(staged.root, types_of(definition), context());
      RETURN_IF_ERROR(table_tree.finalize_root());
      staged.root = table_tree.root();
    }
    definition.root = staged.root;
    definition.table_length = staged.length;
    RETURN_IF_ERROR(put(name, definition));
  }
  return {};
}

void TableTree::clear_root_updates_and_close() {
  pending_.clear();
  // The lock is held from the check to the change of state, so no other holder can allocate in
  // between. A second call panics, since the tracker is then already closed.
  auto locked = context().tracker->lock();
  if (std::holds_alternative<PageTrackerState::Closed>(locked.state.value)) panic("Page tracker is closed");
  locked.state = PageTrackerState{PageTrackerState::Closed{}};
}

// Returns false for damage and an error for a read that failed. An absent catalog root counts as
// intact.
StorageResult<bool> verify_catalog_checksums(const std::shared_ptr<PageStore>& store_ref,
                                             const std::optional<TreeRoot>& catalog_root) {
  PageStore& store = *store_ref;
  if (!catalog_root) return true;
  // The catalog's own pages are checked before any definition is read, because the table roots and
  // checksums used below come out of them.
  ASSIGN_OR_RETURN(bool intact, verify_tree_checksums(store, kCatalogTypes, catalog_root->root, catalog_root->checksum));
  if (!intact) return false;
  auto definitions = all_definitions(store_ref, catalog_root);
  if (!definitions) {
    // A definition that does not parse is damage, which the checksum walk
    // reports as a mismatch; a failed read stays a failure.
    if (definitions.error().is<StorageFailure::Corrupted>()) return false;
    return std::unexpected(std::move(definitions).error());
  }
  for (const auto& [name, d] : *definitions) {
    if (!d.root) continue;
    const TreeTypes types = types_of(d);
    ASSIGN_OR_RETURN(intact, verify_tree_checksums(store, types, d.root->root, d.root->checksum));
    if (!intact) return false;
    if (d.kind != TableKind::Multimap) continue;
    std::vector<TreeRoot> nested;
    auto walked = visit_multimap_tree_pages(
        store, d.root->root,
        [&](const PageRef& leaf) -> StorageResult<std::vector<TreeRoot>> {
          ASSIGN_OR_RETURN(auto roots, collect_multimap_subtree_roots(leaf, types));
          // Gathers the roots on the side and hands the walker an empty list, so that it does not
          // descend into the value sets. Their trees are checked after the walk, against the
          // checksums stored in the roots.
          nested.insert(nested.end(), roots.begin(), roots.end());
          return std::vector<TreeRoot>{};
        },
        [](std::span<const PageId>) {});
    if (!walked) return std::unexpected(std::move(walked).error());
    for (const TreeRoot& root : nested) {
      ASSIGN_OR_RETURN(intact, verify_tree_checksums(store, types, root.root, root.checksum));
      if (!intact) return false;
    }
  }
  return true;
}

StorageResult<void> visit_catalog_trees(const std::shared_ptr<PageStore>& store_ref, const TreeRoot& catalog_root) {
  PageStore& store = *store_ref;
  std::optional<StorageFailure> failure;
  // The visitor returns nothing, so the first failed mark is kept in failure and later calls do
  // nothing. The walk itself still runs to its end.
  auto mark = [&](std::span<const PageId> path) {
    if (failure) return;
    auto marked = store.mark_page_allocated(path.back());
    if (!marked) failure = std::move(marked).error();
  };
  // The walk passed in has already run by the time this looks at failure. An error of the walk
  // itself takes precedence over a failed mark.
  auto walk = [&](StorageResult<void> walked) -> StorageResult<void> {
    if (!walked) return walked;
    if (failure) return std::unexpected(*failure);
    return {};
  };
  RETURN_IF_ERROR(walk(visit_tree_pages(store, catalog_root.root, mark)));
  ASSIGN_OR_RETURN(auto definitions, all_definitions(store_ref, catalog_root));
  for (const auto& [name, d] : definitions) {
    // A table without a root has no pages of its own; its definition lies in the catalog pages
    // marked above.
    if (!d.root) continue;
    if (d.kind == TableKind::Plain) {
      RETURN_IF_ERROR(walk(visit_tree_pages(store, d.root->root, mark)));
    } else {
      const TreeTypes types = types_of(d);
      // Unlike the checksum walk, this returns the subtree roots to the walker, so that the pages
      // of the value sets are marked too.
      RETURN_IF_ERROR(walk(visit_multimap_tree_pages(
          store, d.root->root, [&](const PageRef& leaf) { return collect_multimap_subtree_roots(leaf, types); },
          mark)));
    }
  }
  return {};
}

}  // namespace zelk
