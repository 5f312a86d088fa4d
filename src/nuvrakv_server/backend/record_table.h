#pragma once

// The table "data" as backend operations see it inside one transaction:
// lookups, range walks and (for writes) inserts and removals, with engine
// failures turned into `BackendError::Storage`. Record work receives one of
// these from `Backend::read` or `Backend::write` and never sees the engine.

#include <atomic>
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

// Whether one committed snapshot of an open database holds any expiry
// deadline, known for the last snapshot asked about: reads of a deadline in
// a snapshot without any then need no lookup. Forgotten when the engine
// database is replaced, whose snapshot ids start anew.
class DeadlineMemo {
 public:
  std::optional<bool> holds_deadlines(std::uint64_t snapshot) const;
  void remember(std::uint64_t snapshot, bool holds);
  void forget() { known_.store(0); }

 private:
  // (snapshot + 1) << 1 | holds; 0 when nothing is known.
  std::atomic<std::uint64_t> known_{0};
};

// "data" in a read transaction's snapshot; a table that was never committed
// reads as empty.
class ReadTable {
 public:
  explicit ReadTable(std::optional<zelk::TableReader> table, std::uint64_t snapshot = 0,
                     DeadlineMemo* deadlines = nullptr)
      : table_(std::move(table)), snapshot_(snapshot), deadlines_(deadlines) {}

  BackendResult<std::optional<std::string>> get(std::string_view key);
  // True when no record of the snapshot is an expiry deadline; false also
  // when that is unknown.
  bool holds_no_deadlines();
  bool contains_nothing() const { return !table_ || table_->len() == 0; }
  // Whether "data" was never committed; a table emptied since still exists.
  bool never_written() const { return !table_; }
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
  std::uint64_t snapshot_;
  DeadlineMemo* deadlines_;
};

// "data" in the one live write transaction; it sees the transaction's own
// changes. Several works may share one transaction (group commit): the table
// notes whether the current work changed anything, and where asked records
// what its changes replace, so that a work that fails can take back its own
// changes and leave the others' in place.
class WriteTable {
 public:
  explicit WriteTable(zelk::TableWriter& table) : table_(&table) {}

  // A new work begins: nothing changed yet. With `record`, keeps each
  // changed key's value from before its first change (dropping what an
  // earlier work kept).
  void start_work(bool record);
  // Whether the current work has inserted or removed anything.
  bool work_changed() const { return changed_; }
  // Puts back every key changed since `start_work(true)`.
  BackendResult<void> undo_changes();

  BackendResult<std::optional<std::string>> get(std::string_view key);
  // True when no record of the transaction's state is an expiry deadline:
  // looked up once, then kept up to date by this table's inserts. False
  // also when that is unknown.
  bool holds_no_deadlines();
  BackendResult<bool> contains(std::string_view key);
  BackendResult<void> insert(std::string_view key, std::string_view value);
  // Whether the key was present.
  BackendResult<bool> remove(std::string_view key);
  // The read of a record and the write of what `decide` answers for it in
  // one descent of the tree (see zelk::TableWriter::update); whether the key
  // was present.
  BackendResult<bool> update(std::string_view key, zelk::DataDecide decide);
  // Inserts or replaces; whether there was a value to replace.
  BackendResult<bool> replace(std::string_view key, std::string_view value);
  // Inserts unless the key is present; whether it inserted.
  BackendResult<bool> insert_absent(std::string_view key, std::string_view value);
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
  // Whether the state holds any deadline, once looked up.
  std::optional<bool> holds_deadlines_;
  bool recording_ = false;
  bool changed_ = false;
  // Key to its value before this work's first change (absent: no record).
  std::unordered_map<std::string, std::optional<std::string>> before_;
};

}  // namespace nuvrakv::backend
