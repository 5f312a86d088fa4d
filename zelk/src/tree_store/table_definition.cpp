/*
 * Converts a table's definition to and from its stored bytes, and decides whether a stored
 * definition may be opened with the types a caller asks for. Writing fills a zeroed fixed part by
 * offset and then appends the two type-name records; parsing reads the same offsets back, so the
 * two functions must change together. Parsing judges form alone: a well-formed Multimap record or
 * an alignment of 4 parses without error and is refused later, by check_table_definition.
 * check_table_types runs that check first and then compares names and widths, returning the first
 * difference it meets.
 */
#include "zelk/src/tree_store/table_definition.h"

#include <string_view>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

namespace {

// The sum of the fields before the type names: 1 + 8 + 1 + 32 + 5 + 5 + 4 + 4 + 4 = 64.
constexpr std::size_t kFixedPart = 64;
constexpr std::uint8_t kPlainByte = 3;
constexpr std::uint8_t kMultimapByte = 4;

// Takes five bytes, a flag and then the value. An absent value is written as 0, so equal
// definitions give equal bytes.
void put_optional_u32(std::span<std::uint8_t> out, std::size_t at, std::optional<std::uint32_t> v) {
  out[at] = v ? 1 : 0;
  le::put_u32(out, at + 1, v.value_or(0));
}

std::optional<std::uint32_t> get_optional_u32(std::span<const std::uint8_t> in, std::size_t at) {
  // With a zero flag the four value bytes are not looked at, whatever they hold.
  if (in[at] == 0) return std::nullopt;
  return le::u32(in, at + 1);
}

}  // namespace

StoredTableDefinition StoredTableDefinition::empty(const TableType& key, const TableType& value) {
  StoredTableDefinition d;
  d.fixed_key_width = key.fixed_width;
  d.fixed_value_width = value.fixed_width;
  d.key_type = key.name;
  d.value_type = value.name;
  return d;
}

std::vector<std::uint8_t> serialize_table_definition(const StoredTableDefinition& d) {
  std::vector<std::uint8_t> out(kFixedPart, 0);
  std::span<std::uint8_t> fixed(out);
  fixed[0] = d.kind == TableKind::Plain ? kPlainByte : kMultimapByte;
  le::put_u64(fixed, 1, d.table_length);
  // Without a root, bytes 9 to 41 keep the zeros that the vector was created with.
  if (d.root) {
    fixed[9] = 1;
    d.root->to_bytes(fixed.subspan(10).first<TreeRoot::kSerializedSize>());
  }
  put_optional_u32(fixed, 42, d.fixed_key_width);
  put_optional_u32(fixed, 47, d.fixed_value_width);
  le::put_u32(fixed, 52, d.key_alignment);
  le::put_u32(fixed, 56, d.value_alignment);
  // The extra 1 is the classification byte that to_bytes puts before the name: "&str" gives 5, so
  // the value record starts at 64 + 5 = 69.
  le::put_u32(fixed, 60, static_cast<std::uint32_t>(d.key_type.name.size() + 1));
  for (const StoredTypeName* type : {&d.key_type, &d.value_type}) {
    auto record = type->to_bytes();
    out.insert(out.end(), record.begin(), record.end());
  }
  return out;
}

StorageResult<StoredTableDefinition> parse_table_definition(std::span<const std::uint8_t> in, std::string_view table) {
  auto bad = [&](std::string_view why) {
    return std::unexpected(StorageFailure::corrupted("Invalid definition of table " + std::string(table) + ": " +
                                                     std::string(why)));
  };
  if (in.size() < kFixedPart) return bad("record too short");
  StoredTableDefinition d;
  switch (in[0]) {
    case kPlainByte: d.kind = TableKind::Plain; break;
    case kMultimapByte: d.kind = TableKind::Multimap; break;
    default: return bad("kind " + std::to_string(in[0]));
  }
  d.table_length = le::u64(in, 1);
  if (in[9] != 0) d.root = TreeRoot::from_bytes(in.subspan(10).first<TreeRoot::kSerializedSize>());
  d.fixed_key_width = get_optional_u32(in, 42);
  d.fixed_value_width = get_optional_u32(in, 47);
  d.key_alignment = le::u32(in, 52);
  d.value_alignment = le::u32(in, 56);
  std::uint64_t m = le::u32(in, 60);
  // The size check at the top keeps this subtraction from wrapping. When m equals the remaining
  // length the value record is empty, which StoredTypeName::from_bytes refuses below.
  if (in.size() - kFixedPart < m) return bad("record too short");
  auto key = StoredTypeName::from_bytes(in.subspan(kFixedPart, m));
  auto value = StoredTypeName::from_bytes(in.subspan(kFixedPart + m));
  if (!key || !value) return bad("malformed type name");
  d.key_type = std::move(*key);
  d.value_type = std::move(*value);
  return d;
}

std::expected<void, TableError> check_table_definition(const StoredTableDefinition& d, const std::string& table) {
  if (d.kind == TableKind::Multimap) return std::unexpected(TableError(TableError::IsMultimap{table}));
  if (d.key_alignment != 1) {
    return std::unexpected(TableError(TableError::DefinitionChanged{
        d.key_type.name, d.fixed_key_width ? std::optional<std::uint64_t>(*d.fixed_key_width) : std::nullopt,
        d.key_alignment}));
  }
  if (d.value_alignment != 1) {
    return std::unexpected(TableError(TableError::DefinitionChanged{
        d.value_type.name, d.fixed_value_width ? std::optional<std::uint64_t>(*d.fixed_value_width) : std::nullopt,
        d.value_alignment}));
  }
  return {};
}

std::expected<void, TableError> check_table_types(const StoredTableDefinition& d, const std::string& table,
                                                  const TableType& key, const TableType& value) {
  RETURN_IF_ERROR(check_table_definition(d, table));
  // Names come before widths, so a width error below means that the stored type has the requested
  // name but another width.
  if (!(d.key_type == key.name) || !(d.value_type == value.name)) {
    return std::unexpected(TableError(TableError::TypeMismatch{table, d.key_type.name, d.value_type.name}));
  }
  auto as_u64 = [](std::optional<std::uint32_t> w) {
    return w ? std::optional<std::uint64_t>(*w) : std::nullopt;
  };
  if (d.fixed_key_width != key.fixed_width) {
    return std::unexpected(
        TableError(TableError::DefinitionChanged{key.name.name, as_u64(d.fixed_key_width), d.key_alignment}));
  }
  if (d.fixed_value_width != value.fixed_width) {
    return std::unexpected(
        TableError(TableError::DefinitionChanged{value.name.name, as_u64(d.fixed_value_width), d.value_alignment}));
  }
  return {};
}

}  // namespace zelk
