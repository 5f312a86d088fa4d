#pragma once

// A table catalog: a tree from table name (text) to StoredTableDefinition.
// Each database has two, the user catalog (root in the commit slot's user
// root) and the system catalog (system root). In a write transaction a
// catalog also holds the roots of the tables closed since it was opened,
// staged until the commit writes them into their definitions.

#include <map>
#include <optional>
#include <string>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/table_definition.h"

namespace zelk {

struct StagedRoot {
  std::optional<TreeRoot> root;
  std::uint64_t length = 0;
};

// The stored definition behind a catalog lookup: nothing for a missing
// name; a definition that fails check_table_definition is its TableError.
std::expected<std::optional<StoredTableDefinition>, TableError> definition_from_lookup(
    StorageResult<std::optional<ValueGuard>> found, const std::string& table);
std::expected<std::optional<StoredTableDefinition>, TableError> lookup_table_definition(const TreeReader& catalog,
                                                                                       const std::string& table);

// The catalog side of a write transaction. Invariant: pending_table_updates
// holds each table at most once, with the root its last close staged.
class TableTree {
 public:
  TableTree(std::optional<TreeRoot> root, TreeWriteContext context) : tree_(root, kCatalogTypes, std::move(context)) {}

  TreeWriter& tree() { return tree_; }
  const TreeWriteContext& context() const { return tree_.context(); }

  std::expected<std::optional<StoredTableDefinition>, TableError> lookup(const std::string& table) const;
  // The definition with a staged root and length in place of the stored ones.
  std::expected<std::optional<StoredTableDefinition>, TableError> lookup_current(const std::string& table) const;
  StorageResult<void> put(const std::string& table, const StoredTableDefinition& definition);
  // Rewrites an existing definition of the same length without allocating.
  StorageResult<void> overwrite_in_place(const std::string& table, const StoredTableDefinition& definition);
  StorageResult<bool> remove(const std::string& table);

  void stage(const std::string& table, std::optional<TreeRoot> root);
  void unstage(const std::string& table) { pending_.erase(table); }
  bool has_pending() const { return !pending_.empty(); }

  // Writes every staged root into its table's definition, finalising the
  // checksums of the table's new pages first. The staged map is emptied
  // whatever happens.
  StorageResult<void> flush_pending_table_updates();
  // The abort: forgets the staged roots and closes the page tracker.
  void clear_root_updates_and_close();

 private:
  TreeWriter tree_;
  std::map<std::string, StagedRoot> pending_;
};

// Marks every page of the catalog and of every table it names allocated.
StorageResult<void> visit_catalog_trees(const std::shared_ptr<PageStore>& store, const TreeRoot& catalog_root);
// The checksum walk of a whole catalog, without a write transaction.
StorageResult<bool> verify_catalog_checksums(const std::shared_ptr<PageStore>& store,
                                             const std::optional<TreeRoot>& catalog_root);

}  // namespace zelk
