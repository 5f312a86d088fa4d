#pragma once

// One committed snapshot as readers find it: its transaction id, its user
// catalog root, how many read transactions hold it, and the table "data" of
// its catalog, looked up once by the first reader that asks.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/btree.h"
#include "zelk/src/tree_store/page_store/base.h"

namespace zelk {

class PageStore;

// A snapshot's table "data" as a read transaction opens it: its tree, or why
// it cannot be opened (DoesNotExist when the catalog has no such table).
using DataTableAnswer = std::expected<const TreeReader*, TableError>;

// Invariant: the tracker that owns a record keeps it (reusing it for later
// commits) until the tracker itself goes, so a reader may count itself in a
// record it found without a lock and then check that the record is still
// the newest; it reads the fields only after that check. Counts are spread
// over cache-line stripes so that readers on different threads do not all
// write one line.
class CommittedSnapshot {
 public:
  static constexpr std::size_t kStripes = 16;

  TransactionId id() const { return id_; }

  // The caller's stripe: fixed per thread, spread over the stripes.
  static std::size_t stripe_of_this_thread();
  void add_reader(std::size_t stripe) { stripes_[stripe].readers.fetch_add(1); }
  void drop_reader(std::size_t stripe) { stripes_[stripe].readers.fetch_sub(1); }
  std::uint64_t readers() const;

  // Only while no read transaction holds the record.
  void reset(TransactionId id, std::optional<TreeRoot> user_root);
  // Drops the cached table and with it its hold on the page store; only
  // while no read transaction holds the record.
  void forget_data_table();

  // The table "data" of this snapshot, for a reader that holds the record;
  // the failure is that of reading the catalog's root, which fails the read
  // transaction. A found tree and an absent table are kept for the next
  // reader; failures are not.
  StorageResult<DataTableAnswer> data_table(const std::shared_ptr<PageStore>& store);

 private:
  enum class DataState : std::uint8_t { Unknown, Open, Absent };

  DataTableAnswer answer(DataState state) const;
  StorageResult<std::expected<DataState, TableError>> open_data_table(const std::shared_ptr<PageStore>& store);

  struct alignas(64) Stripe {
    std::atomic<std::uint64_t> readers{0};
  };
  std::array<Stripe, kStripes> stripes_;

  TransactionId id_ = 0;
  std::optional<TreeRoot> user_root_;

  std::mutex open_mutex_;
  std::atomic<DataState> data_state_{DataState::Unknown};
  std::optional<TreeReader> data_;
};

}  // namespace zelk
