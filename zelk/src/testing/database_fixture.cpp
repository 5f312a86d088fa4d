/*
 * Wraps work on a whole database for tests: opening it, writing in one transaction and reading
 * everything back. A failed open ends the process, a failed write is returned to the caller, and a
 * failed read is recorded as a test failure while the entries read so far are still returned.
 */
#include "zelk/src/testing/database_fixture.h"

#include <gtest/gtest.h>

#include <random>

namespace zelk::testing {

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("zelk-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal there instead of throwing a filesystem error
  // out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

DatabaseHandle open_or_die(const std::string& path) {
  auto db = DatabaseHandle::open(path);
  if (!db) {
    ADD_FAILURE() << "open " << path << ": " << db.error().text();
    std::abort();
  }
  return std::move(*db);
}

StorageResult<void> write_pairs(const DatabaseHandle& db, const Pairs& pairs, CommitDurability durability,
                                const std::vector<std::string>& removals, bool defer_sync) {
  auto txn = db.begin_write();
  // Errors from begin_write and open_data_table are passed on as Corrupted with their text, so
  // that kind alone does not mean a damaged file.
  if (!txn) return std::unexpected(StorageFailure::corrupted("begin_write: " + txn.error().text()));
  txn->set_durability(durability);
  if (defer_sync) txn->defer_sync();
  auto table = txn->open_data_table();
  if (!table) return std::unexpected(StorageFailure::corrupted("open_data_table: " + table.error().text()));
  // Inserts run before removals, so a key in both lists ends up absent. The first error returns
  // before the commit is reached.
  for (const auto& [k, v] : pairs) RETURN_IF_ERROR(table->insert(k, v));
  for (const auto& k : removals) RETURN_IF_ERROR(table->remove(k));
  table->close();
  return txn->commit();
}

Contents read_all(TableReader& table) {
  Contents out;
  auto range = table.iter();
  if (!range) {
    ADD_FAILURE() << range.error().text();
    return out;
  }
  while (true) {
    auto entry = range->next();
    if (!entry) {
      ADD_FAILURE() << entry.error().text();
      break;
    }
    // The outer layer of the result carries an error, the inner one is empty at the end of the
    // range.
    if (!*entry) break;
    // The map keeps the first entry of a key, so a key returned twice would not raise the size.
    out.emplace(std::move(**entry));
  }
  return out;
}

Contents read_all(const DatabaseHandle& db) {
  auto txn = db.begin_read();
  if (!txn) {
    ADD_FAILURE() << txn.error().text();
    return {};
  }
  auto table = txn->open_data_table();
  if (!table) {
    // A table that does not exist reads as empty; other errors fail the test.
    if (!table.error().is<TableError::DoesNotExist>()) ADD_FAILURE() << table.error().text();
    return {};
  }
  return read_all(*table);
}

std::uint64_t file_size(const std::string& path) { return std::filesystem::file_size(path); }

}  // namespace zelk::testing
