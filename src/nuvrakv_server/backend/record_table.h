#pragma once

// The table "data" as backend operations see it inside one transaction:
// lookups, range walks and (for writes) inserts and removals, with engine
// failures turned into `BackendError::Storage`. Record work receives one of
// these from `Backend::read` or `Backend::write` and never sees the engine.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "src/nuvrakv_server/backend/backend_error.h"
#include "zelk/src/zelk.h"

namespace nuvrakv::backend {

enum class Walk : bool { Continue, Stop };

// visit(std::string& key, std::string& value) -> Walk; the texts may be
// moved from.
template <class F>
concept RecordVisitor = std::invocable<F&, std::string&, std::string&>;

// Visits the records of `range` in key order while their keys begin with
// `prefix` and `visit` says Continue. A read failure ends the walk with it.
template <RecordVisitor F>
BackendResult<void> walk_records(zelk::DataRange range, std::string_view prefix, F&& visit) {
  for (;;) {
    auto next = range.next();
    if (!next) return std::unexpected(BackendError::storage(std::move(next).error()));
    if (!*next) return {};
    auto& [key, value] = **next;
    if (!key.starts_with(prefix)) return {};
    if (visit(key, value) == Walk::Stop) return {};
  }
}

// "data" in a read transaction's snapshot; a table that was never committed
// reads as empty.
class ReadTable {
 public:
  explicit ReadTable(std::optional<zelk::TableReader> table) : table_(std::move(table)) {}

  BackendResult<std::optional<std::string>> get(std::string_view key);
  bool contains_nothing() const { return !table_ || table_->len() == 0; }
  std::uint64_t len() const { return table_ ? table_->len() : 0; }

  // Visits every record whose key begins with `prefix`, from the first.
  template <RecordVisitor F>
  BackendResult<void> walk_prefix(std::string_view prefix, F&& visit) {
    if (!table_) return {};
    auto range = table_->range_from(prefix);
    if (!range) return std::unexpected(BackendError::storage(std::move(range).error()));
    return walk_records(std::move(*range), prefix, std::forward<F>(visit));
  }

 private:
  std::optional<zelk::TableReader> table_;
};

// "data" in the one live write transaction; it sees the transaction's own
// changes. Several works may share one transaction (group commit): each then
// records what its changes replace, so that a work that fails can take back
// its own changes and leave the others' in place.
class WriteTable {
 public:
  explicit WriteTable(zelk::TableWriter& table) : table_(&table) {}

  // From here on, keeps each changed key's value from before its first
  // change (dropping what an earlier work kept).
  void record_changes();
  // Puts back every key changed since `record_changes`.
  BackendResult<void> undo_changes();

  BackendResult<std::optional<std::string>> get(std::string_view key);
  BackendResult<bool> contains(std::string_view key);
  BackendResult<void> insert(std::string_view key, std::string_view value);
  // Whether the key was present.
  BackendResult<bool> remove(std::string_view key);
  std::uint64_t len() const { return table_->len(); }

  template <RecordVisitor F>
  BackendResult<void> walk_prefix(std::string_view prefix, F&& visit) {
    auto range = table_->range_from(prefix);
    if (!range) return std::unexpected(BackendError::storage(std::move(range).error()));
    return walk_records(std::move(*range), prefix, std::forward<F>(visit));
  }

 private:
  BackendResult<void> keep_before(std::string_view key);

  zelk::TableWriter* table_;
  bool recording_ = false;
  // Key to its value before this work's first change (absent: no record).
  std::unordered_map<std::string, std::optional<std::string>> before_;
};

}  // namespace nuvrakv::backend
