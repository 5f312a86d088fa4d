/*
 * Finds the tree of the table "data" for one snapshot and shares it between readers. A reader
 * loads the atomic state first; while it is Unknown, the reader takes the mutex and goes from
 * catalog root to table definition to tree. reset swaps in another snapshot's id and root and sets
 * the state back to Unknown.
 */
#include "zelk/src/committed_snapshot.h"

#include "zelk/src/data_table.h"
#include "zelk/src/tree_store/table_tree.h"

namespace zelk {

std::size_t CommittedSnapshot::stripe_of_this_thread() {
  static std::atomic<std::size_t> next{0};
  // Threads take tickets 0, 1, 2 and so on at their first call, so ticket 16 shares stripe 0 with
  // ticket 0.
  thread_local const std::size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

std::uint64_t CommittedSnapshot::readers() const {
  std::uint64_t sum = 0;
  for (const Stripe& stripe : stripes_) sum += stripe.readers.load();
  return sum;
}

void CommittedSnapshot::reset(TransactionId id, std::optional<TreeRoot> user_root) {
  id_ = id;
  user_root_ = user_root;
  forget_data_table();
}

void CommittedSnapshot::forget_data_table() {
  std::lock_guard lock(open_mutex_);
  data_.reset();
  data_state_.store(DataState::Unknown);
}

DataTableAnswer CommittedSnapshot::answer(DataState state) const {
  // The pointer leads into data_, so it dangles once forget_data_table runs.
  if (state == DataState::Open) return &*data_;
  return std::unexpected(TableError(TableError::DoesNotExist{kDataTable}));
}

StorageResult<DataTableAnswer> CommittedSnapshot::data_table(const std::shared_ptr<PageStore>& store) {
  if (const DataState state = data_state_.load(std::memory_order_acquire); state != DataState::Unknown) {
    return answer(state);
  }
  std::lock_guard lock(open_mutex_);
  // Another thread may have opened the table during the wait for the lock; a second emplace would
  // destroy the tree its readers already point to.
  if (const DataState state = data_state_.load(); state != DataState::Unknown) return answer(state);
  ASSIGN_OR_RETURN(auto opened, open_data_table(store));
  if (!opened) return DataTableAnswer(std::unexpected(std::move(opened).error()));
  // Stored after data_ is built: the release pairs with the acquire above, so a reader that sees
  // Open without the lock also sees the finished tree.
  data_state_.store(*opened, std::memory_order_release);
  return answer(*opened);
}

StorageResult<std::expected<CommittedSnapshot::DataState, TableError>> CommittedSnapshot::open_data_table(
    const std::shared_ptr<PageStore>& store) {
  using Answer = std::expected<DataState, TableError>;
  ASSIGN_OR_RETURN(auto catalog, TreeReader::make(user_root_, ReadHint::Committed, store, kCatalogTypes));
  auto definition = lookup_table_definition(catalog, kDataTable);
  if (!definition) return Answer(std::unexpected(std::move(definition).error()));
  if (!*definition) return Answer(DataState::Absent);
  if (auto checked = check_table_types(**definition, kDataTable, data_key_type(), data_value_type()); !checked) {
    return Answer(std::unexpected(std::move(checked).error()));
  }
  auto tree = TreeReader::make((*definition)->root, ReadHint::Committed, store, kTextTableTypes);
  if (!tree) return Answer(std::unexpected(TableError(std::move(tree).error())));
  data_.emplace(std::move(*tree));
  return Answer(DataState::Open);
}

}  // namespace zelk
