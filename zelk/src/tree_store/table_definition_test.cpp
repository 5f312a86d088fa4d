/*
 * Pins the stored form of a table definition and the errors for records that cannot be used. One
 * helper spells out the bytes of an empty text table by hand; the known-answer test compares the
 * serializer with them, and the damage tests change one spot at a time in a copy. The last test
 * edits definitions instead of bytes and compares the full error texts, so rewording an error
 * breaks it.
 */
#include "zelk/src/tree_store/table_definition.h"

#include <gtest/gtest.h>

namespace zelk {
namespace {

const TableType kText{str_type_name(), std::nullopt};

// Built without the serializer, so that a layout change made in both the writer and the parser
// still shows up. The parts add up to 1 + 8 + 33 + 5 + 5 + 12 + 5 + 5 = 74 bytes.
std::vector<std::uint8_t> data_definition_bytes() {
  std::vector<std::uint8_t> b = {0x03};
  b.insert(b.end(), 8, 0);   // length
  b.insert(b.end(), 33, 0);  // no root
  b.insert(b.end(), 5, 0);   // no fixed key width
  b.insert(b.end(), 5, 0);   // no fixed value width
  for (std::uint8_t v : {1, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0}) b.push_back(v);
  for (const char* name : {"&str", "&str"}) {
    b.push_back(1);
    b.insert(b.end(), name, name + 4);
  }
  return b;
}

TEST(TableDefinition, DataTableKnownAnswer) {
  auto bytes = serialize_table_definition(StoredTableDefinition::empty(kText, kText));
  EXPECT_EQ(bytes.size(), 74u);
  EXPECT_EQ(bytes, data_definition_bytes());
}

TEST(TableDefinition, RoundTripsEveryField) {
  // A key width of 16 beside an absent value width covers both forms of the optional field.
  StoredTableDefinition d = StoredTableDefinition::empty({txn_pagination_type_name(), 16},
                                                         {page_list_type_name(), std::nullopt});
  d.table_length = 7;
  // The checksum has bits set in both 64-bit halves, so losing or swapping a half would show.
  d.root = TreeRoot{PageId{3, 5, 2}, (Checksum{0xABCD} << 64) | 0x1234, 7};
  auto bytes = serialize_table_definition(d);
  auto parsed = parse_table_definition(bytes, "t");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(*parsed, d);
  EXPECT_EQ(serialize_table_definition(*parsed), bytes);
}

TEST(TableDefinition, AbsentRootIgnoresItsBytes) {
  auto bytes = data_definition_bytes();
  // Fills the 32 root bytes and leaves the flag at byte 9 zero.
  for (std::size_t i = 10; i < 42; ++i) bytes[i] = 0xEE;
  auto parsed = parse_table_definition(bytes, "data");
  ASSERT_TRUE(parsed);
  EXPECT_FALSE(parsed->root.has_value());
}

TEST(TableDefinition, DamagedRecordsAreCorruption) {
  auto good = data_definition_bytes();
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Case> cases;
  for (std::uint8_t kind : {0, 1, 2, 5}) {
    auto b = good;
    b[0] = kind;
    cases.push_back({"kind", b});
  }
  cases.push_back({"empty", {}});
  // One byte short of the 64-byte fixed part.
  cases.push_back({"fixed part cut", std::vector<std::uint8_t>(good.begin(), good.begin() + 63)});
  {
    auto b = good;
    // The key record now claims 255 bytes where 10 follow the fixed part.
    b[60] = 0xFF;  // key name record longer than the value
    cases.push_back({"key record length", b});
  }
  {
    auto b = good;
    b[64] = 3;  // classification byte out of range
    cases.push_back({"classification", b});
  }
  {
    auto b = good;
    // 64 + 5 keeps the key record whole and leaves nothing for the value record.
    b.resize(69);  // no value type record
    cases.push_back({"value record missing", b});
  }
  {
    auto b = good;
    // Byte 69 is the value's classification and byte 70 the first of its name. 0xC0 announces a
    // two-byte character, but the next byte is a plain "s".
    b[70] = 0xC0;  // not UTF-8
    cases.push_back({"not utf8", b});
  }
  for (const auto& c : cases) {
    auto parsed = parse_table_definition(c.bytes, "data");
    ASSERT_FALSE(parsed) << c.what;
    EXPECT_TRUE(parsed.error().is<StorageFailure::Corrupted>()) << c.what;
  }
}

TEST(TableDefinition, CheckErrorsInOrder) {
  auto text_table = StoredTableDefinition::empty(kText, kText);
  struct Case {
    const char* what;
    StoredTableDefinition stored;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    auto d = text_table;
    d.kind = TableKind::Multimap;
    d.key_type = page_list_type_name();  // kind is reported before types
    cases.push_back({"multimap", d, "data is a multimap table"});
  }
  {
    auto d = text_table;
    d.key_alignment = 4;
    cases.push_back({"key alignment", d,
                     "Current definition of &str does not match stored definition (width=None, alignment=4)"});
  }
  {
    auto d = text_table;
    d.value_type = page_list_type_name();
    cases.push_back({"type mismatch", d, "data is of type Table<&str, zelk::PageList>"});
  }
  {
    auto d = text_table;
    // The type names still match, so the check gets as far as the widths.
    d.fixed_key_width = 8;
    cases.push_back({"key width", d,
                     "Current definition of &str does not match stored definition (width=Some(8), alignment=1)"});
  }
  for (const auto& c : cases) {
    auto r = check_table_types(c.stored, "data", kText, kText);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text(), c.expected) << c.what;
  }
  EXPECT_TRUE(check_table_types(text_table, "data", kText, kText));
}

}  // namespace
}  // namespace zelk
