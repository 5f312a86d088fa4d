#include "zelk/src/read_txn.h"

#include "zelk/src/tree_store/table_tree.h"

namespace zelk {

std::expected<std::unique_ptr<DataTableReader>, TableError> ReadTxnState::open_data_table() {
  ASSIGN_OR_RETURN(auto definition, lookup_table_definition(catalog_, kDataTable));
  if (!definition) return std::unexpected(TableError(TableError::DoesNotExist{kDataTable}));
  RETURN_IF_ERROR(check_table_types(*definition, kDataTable, data_key_type(), data_value_type()));
  auto tree = TreeReader::make(definition->root, ReadHint::Committed, store_, kTextTableTypes, guard_);
  if (!tree) return std::unexpected(TableError(std::move(tree).error()));
  return std::make_unique<DataTableReader>(std::move(*tree));
}

}  // namespace zelk
