/*
 * Puts a text table over a tree that stores bytes. Keys and values are checked as UTF-8 before
 * they are stored and decoded again when read, where bad text counts as damage. On the write side
 * such damage is also recorded for the transaction, through note_failure or through a flag that
 * ranges share with the tree. TableWriter, TableReader and DataRange each own a state object and
 * forward to it, and closing or destroying a writer ends its use of the transaction.
 */
#include "zelk/src/data_table.h"

#include "zelk/src/write_txn.h"

namespace zelk {

namespace {

// An error from opening the range passes straight through. `failed` is where a bad entry met later
// in the walk is recorded; readers leave it null, so there the error goes to the caller alone.
StorageResult<DataRange> as_range(StorageResult<RangeIter> iter, std::shared_ptr<TxnFailedFlag> failed = nullptr) {
  ASSIGN_OR_RETURN(RangeIter walk, std::move(iter));
  return DataRange(std::make_unique<DataRangeState>(std::move(walk), std::move(failed)));
}

}  // namespace

// CommittedSnapshot compares this pair with the stored definition, so a change here changes which
// existing tables can be opened.
TableType data_key_type() { return {str_type_name(), std::nullopt}; }
TableType data_value_type() { return {str_type_name(), std::nullopt}; }

StorageResult<std::optional<DataView>> DataRangeState::next_view() {
  ASSIGN_OR_RETURN(auto entry, iter_.next_view());
  if (!entry) return std::optional<DataView>{};
  // ASCII is already valid UTF-8, so such an entry is viewed as it is, without the decoding below.
  if (entry->ascii) {
    const auto text = [](Bytes b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
    return std::optional<DataView>(DataView{text(entry->key), text(entry->value)});
  }
  auto key = str_from_stored_bytes(entry->key);
  // A bad key hands its error to `value`, so the one check below covers both texts.
  auto value = key ? str_from_stored_bytes(entry->value) : std::unexpected(key.error());
  if (!value) {
    // Recorded before the return, because the next line moves the error away.
    if (failed_) failed_->set(value.error());
    return std::unexpected(std::move(value).error());
  }
  return std::optional<DataView>(DataView{*key, *value});
}

StorageResult<std::optional<DataEntry>> DataRangeState::next() {
  ASSIGN_OR_RETURN(auto view, next_view());
  if (!view) return std::optional<DataEntry>{};
  // Copies both texts, so the entry does not depend on the bytes the view points at.
  return std::optional<DataEntry>(DataEntry{std::string(view->key), std::string(view->value)});
}

namespace {

// Copies a found value into `out`; stored text that is not UTF-8 is damage.
StorageResult<bool> value_into(const std::optional<FoundValue>& found, std::string& out) {
  // Neither a missing key nor damaged text changes `out`, so callers must go by the result, not by
  // the string.
  if (!found) return false;
  ASSIGN_OR_RETURN(std::string_view text, str_from_stored_bytes(found->value()));
  out.assign(text);
  return true;
}

}  // namespace

DataTableWriter::~DataTableWriter() { close(); }

TreeWriter& DataTableWriter::open_tree() {
  // Use after close panics; it does not come back as a StorageResult error.
  if (!txn_ || !tree_) panic("table 'data' used after it was closed or its transaction ended");
  return *tree_;
}

const TreeWriter& DataTableWriter::tree() const {
  if (!tree_) panic("table 'data' used after it was closed");
  return *tree_;
}

template <class T>
StorageResult<T> DataTableWriter::noting_damage(StorageResult<T> result) {
  // Only a Corrupted failure is noted in the transaction, and the result goes on to the caller
  // unchanged. After close txn_ is null and nothing is noted.
  if (!result && txn_ && result.error().template is<StorageFailure::Corrupted>()) txn_->note_failure(result.error());
  return result;
}

StorageResult<std::optional<std::string>> DataTableWriter::get(std::string_view key) {
  // A failed lookup returns here; noting_damage covers the decoding of the found value.
  ASSIGN_OR_RETURN(auto found, open_tree().get(as_bytes(key)));
  return noting_damage(ValueGuard::to_owned_string(std::move(found)));
}

// Text that is not UTF-8 is refused before anything is written: stored, it
// would make every later read of it fail as corruption.
StorageResult<bool> DataTableWriter::get_into(std::string_view key, std::string& out) {
  ASSIGN_OR_RETURN(auto found, open_tree().find(as_bytes(key)));
  return noting_damage(value_into(found, out));
}

StorageResult<void> DataTableWriter::insert(std::string_view key, std::string_view value) {
  TreeWriter& tree = open_tree();
  // Both texts are checked before set runs, so a good key with a bad value leaves the stored entry
  // as it was.
  if (!valid_utf8(as_bytes(key))) return std::unexpected(StorageFailure::not_utf8("key"));
  if (!valid_utf8(as_bytes(value))) return std::unexpected(StorageFailure::not_utf8("value"));
  return tree.set(as_bytes(key), as_bytes(value));
}

StorageResult<bool> DataTableWriter::remove(std::string_view key) {
  ASSIGN_OR_RETURN(auto removed, open_tree().remove(as_bytes(key)));
  // The removed value is not decoded, so stored text that is not UTF-8 raises no error here.
  return removed.has_value();
}

// The choice sees stored text (any that is not UTF-8 is damage) and may only
// answer UTF-8, like insert.
StorageResult<bool> DataTableWriter::update(std::string_view key, DataDecide decide) {
  TreeWriter& tree = open_tree();
  if (!valid_utf8(as_bytes(key))) return std::unexpected(StorageFailure::not_utf8("key"));
  // Runs inside tree.update. A return in it, also the one within ASSIGN_OR_RETURN, leaves only the
  // callback; its error reaches the caller by way of tree.update.
  const auto on_bytes = [&](std::optional<Bytes> old) -> StorageResult<std::optional<Bytes>> {
    std::optional<std::string_view> text;
    if (old) {
      ASSIGN_OR_RETURN(text, str_from_stored_bytes(*old));
    }
    const std::optional<std::string_view> chosen = decide(text);
    // No choice is not the same as an empty string, which goes on as a value of zero bytes.
    if (!chosen) return std::nullopt;
    if (!valid_utf8(as_bytes(*chosen))) return std::unexpected(StorageFailure::not_utf8("value"));
    // This is a view and not a copy, so the text that `decide` answers must outlive the callback;
    // a view of a string local to `decide` would dangle.
    return as_bytes(*chosen);
  };
  return noting_damage(tree.update(as_bytes(key), on_bytes));
}

StorageResult<DataRange> DataTableWriter::range_from(std::string_view start) {
  TreeWriter& tree = open_tree();
  // The range shares the tree's failure flag, so bad text met in a later step of the walk is still
  // recorded.
  return as_range(tree.range_from(as_bytes(start)), tree.context().failed);
}

StorageResult<DataRange> DataTableWriter::iter() {
  TreeWriter& tree = open_tree();
  return as_range(tree.iter(), tree.context().failed);
}

void DataTableWriter::close() {
  // The transaction receives the handle while the tree is still in it, so the tree is dropped only
  // afterwards. With both members cleared, a second close, such as the destructor's after an
  // explicit one, has no effect.
  if (txn_ && tree_) txn_->close_data_table(*this);
  txn_ = nullptr;
  tree_.reset();
}

StorageResult<std::optional<std::string>> DataTableReader::get(std::string_view key) {
  // Nothing is noted on the read side: damage fails this call and is left to the caller.
  ASSIGN_OR_RETURN(auto found, tree_->get(as_bytes(key)));
  return ValueGuard::to_owned_string(std::move(found));
}

StorageResult<bool> DataTableReader::get_into(std::string_view key, std::string& out) {
  ASSIGN_OR_RETURN(auto found, tree_->find(as_bytes(key)));
  return value_into(found, out);
}

// The shared tree holds nothing of this transaction: a walk, which may
// outlive the handle, holds the transaction itself.
StorageResult<DataRange> DataTableReader::range(std::optional<Bytes> start) {
  return as_range(open_range(store_, kTextTableTypes, tree_->root(), ReadHint::Committed, start, std::nullopt, keep_alive_));
}

StorageResult<DataRange> DataTableReader::range_from(std::string_view start) { return range(as_bytes(start)); }

StorageResult<DataRange> DataTableReader::iter() { return range(std::nullopt); }

DataRange::DataRange(std::unique_ptr<DataRangeState> state) : state_(std::move(state)) {}
DataRange::DataRange(DataRange&&) noexcept = default;
DataRange& DataRange::operator=(DataRange&&) noexcept = default;
DataRange::~DataRange() = default;
// Needs a range that has not been moved from, as state_ is not checked.
StorageResult<std::optional<DataEntry>> DataRange::next() { return state_->next(); }
StorageResult<std::optional<DataView>> DataRange::next_view() { return state_->next_view(); }

TableWriter::TableWriter(std::unique_ptr<DataTableWriter> state) : state_(std::move(state)) {}
TableWriter::TableWriter(TableWriter&&) noexcept = default;
// Assigning over an open writer destroys its old state, which closes that table in its
// transaction.
TableWriter& TableWriter::operator=(TableWriter&&) noexcept = default;
TableWriter::~TableWriter() = default;
DataTableWriter& TableWriter::state() const {
  // A writer that was moved from also ends here, since its state_ is null too.
  if (!state_) panic("table 'data' used after it was closed");
  return *state_;
}
StorageResult<std::optional<std::string>> TableWriter::get(std::string_view key) { return state().get(key); }
StorageResult<bool> TableWriter::get_into(std::string_view key, std::string& out) { return state().get_into(key, out); }
StorageResult<void> TableWriter::insert(std::string_view key, std::string_view value) {
  return state().insert(key, value);
}
StorageResult<bool> TableWriter::remove(std::string_view key) { return state().remove(key); }
StorageResult<bool> TableWriter::update(std::string_view key, DataDecide decide) { return state().update(key, decide); }
StorageResult<DataRange> TableWriter::range_from(std::string_view start) { return state().range_from(start); }
StorageResult<DataRange> TableWriter::iter() { return state().iter(); }
std::uint64_t TableWriter::len() const { return state().len(); }
// Destroying the state runs DataTableWriter::close, which tells the transaction.
void TableWriter::close() { state_.reset(); }

TableReader::TableReader(std::unique_ptr<DataTableReader> state) : state_(std::move(state)) {}
TableReader::TableReader(TableReader&&) noexcept = default;
TableReader& TableReader::operator=(TableReader&&) noexcept = default;
TableReader::~TableReader() = default;
// Unlike TableWriter, the reader forwards without a null check, so it must not have been moved
// from.
StorageResult<std::optional<std::string>> TableReader::get(std::string_view key) { return state_->get(key); }
StorageResult<bool> TableReader::get_into(std::string_view key, std::string& out) {
  return state_->get_into(key, out);
}
StorageResult<DataRange> TableReader::range_from(std::string_view start) { return state_->range_from(start); }
StorageResult<DataRange> TableReader::iter() { return state_->iter(); }
std::uint64_t TableReader::len() const { return state_->len(); }

}  // namespace zelk
