#pragma once

// The catalog's record of one table, and the checks a stored record must pass
// before a table is opened on it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/types.h"

namespace zelk {

enum class TableKind : std::uint8_t { Plain, Multimap };

// One stored type as a table is declared with it.
struct TableType {
  StoredTypeName name;
  std::optional<std::uint32_t> fixed_width;
};

struct StoredTableDefinition {
  TableKind kind = TableKind::Plain;
  std::uint64_t table_length = 0;
  std::optional<TreeRoot> root;
  std::optional<std::uint32_t> fixed_key_width;
  std::optional<std::uint32_t> fixed_value_width;
  std::uint32_t key_alignment = 1;
  std::uint32_t value_alignment = 1;
  StoredTypeName key_type;
  StoredTypeName value_type;

  // A new, empty Plain table of these types (alignment 1).
  static StoredTableDefinition empty(const TableType& key, const TableType& value);
  friend bool operator==(const StoredTableDefinition&, const StoredTableDefinition&) = default;
};

// Stored form, little-endian:
//   0   1  kind: 3 Plain, 4 Multimap (1 and 2 are legacy and refused)
//   1   8  table length
//   9   1  root present (any non-zero byte reads as present)
//   10  32 root (TreeRoot form; zero and unread when absent)
//   42  1  fixed key width present
//   43  4  fixed key width (0 when absent)
//   47  1  fixed value width present
//   48  4  fixed value width (0 when absent)
//   52  4  key alignment
//   56  4  value alignment
//   60  4  m: length of the key type-name record
//   64  m  key type-name record
//   64+m   value type-name record, to the end
std::vector<std::uint8_t> serialize_table_definition(const StoredTableDefinition& definition);
// A record this engine did not write (bad kind, short, malformed type name)
// is a corruption error naming the table.
StorageResult<StoredTableDefinition> parse_table_definition(std::span<const std::uint8_t> bytes,
                                                            std::string_view table);

// Refuses a Multimap definition and alignments other than 1.
std::expected<void, TableError> check_table_definition(const StoredTableDefinition& definition,
                                                       const std::string& table);
// check_table_definition, then the stored types against the requested ones.
std::expected<void, TableError> check_table_types(const StoredTableDefinition& definition, const std::string& table,
                                                  const TableType& key, const TableType& value);

}  // namespace zelk
