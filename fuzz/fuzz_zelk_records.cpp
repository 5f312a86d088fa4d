// The small records of zelk's system trees as a damaged file may hold them:
// a catalog entry (table definition and its type names), a page list, a
// savepoint id and a page-list key. The first byte picks the record.
// Checks: a decoded record encodes to bytes that decode to the same record.

#include <algorithm>

#include "fuzz/fuzz_check.h"
#include "zelk/src/tree_store/table_definition.h"
#include "zelk/src/tree_store/types.h"

namespace {

void check_table_definition(zelk::Bytes bytes) {
  auto definition = zelk::parse_table_definition(bytes, "fuzzed");
  if (!definition) return;
  (void)zelk::check_table_definition(*definition, "fuzzed");
  auto again = zelk::parse_table_definition(zelk::serialize_table_definition(*definition), "fuzzed");
  fuzz::check(again && *again == *definition, "a table definition changes on a round trip");
}

void check_type_name(zelk::Bytes bytes) {
  auto name = zelk::StoredTypeName::from_bytes(bytes);
  if (!name) return;
  auto again = zelk::StoredTypeName::from_bytes(name->to_bytes());
  fuzz::check(again && *again == *name, "a type name changes on a round trip");
}

void check_page_list(zelk::Bytes bytes) {
  auto list = zelk::PageList::from_bytes(bytes);
  if (!list) return;
  const auto form = list->to_bytes();
  fuzz::check(form.size() == zelk::PageList::stored_length(list->pages.size()), "a page list of another length");
  auto again = zelk::PageList::from_bytes(form);
  fuzz::check(again && again->pages == list->pages, "a page list changes on a round trip");
}

void check_fixed_keys(zelk::Bytes bytes) {
  if (auto id = zelk::u64_from_bytes(bytes)) {
    fuzz::check(bytes.size() == 8 && *zelk::u64_from_bytes(zelk::u64_to_bytes(*id)) == *id, "a u64 changes on a round trip");
  }
  if (bytes.size() >= zelk::TransactionIdWithPagination::kWidth) {
    const auto key = zelk::TransactionIdWithPagination::from_bytes(bytes.first<zelk::TransactionIdWithPagination::kWidth>());
    const auto form = key.to_bytes();
    fuzz::check(std::equal(form.begin(), form.end(), bytes.begin()), "a page-list key encodes to other bytes");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const zelk::Bytes bytes(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: return check_table_definition(bytes), 0;
    case 1: return check_type_name(bytes), 0;
    case 2: return check_page_list(bytes), 0;
    default: return check_fixed_keys(bytes), 0;
  }
}
