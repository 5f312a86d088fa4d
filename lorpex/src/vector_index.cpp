/*
 * Runs the operations on one vector index stored in an LMDB environment. The metric chosen at run
 * time becomes a distance type in with_distance, and State::write and State::read use that type to
 * run an operation on a writer or reader in a transaction of its own. Writes take turns on a
 * mutex, commit, and then update the needs_build flag; reads take no mutex. open comes first: it
 * opens the database and seeds the flag from the markers that earlier writes left there.
 */
#include <atomic>
#include <limits>
#include <mutex>

#include "common/try.h"
#include "lorpex/src/build_random.h"
#include "lorpex/src/lmdb.h"
#include "lorpex/src/lorpex.h"
#include "lorpex/src/prefix_iter.h"
#include "lorpex/src/reader.h"
#include "lorpex/src/search.h"
#include "lorpex/src/vector_check.h"
#include "lorpex/src/writer.h"

namespace lorpex {
namespace {

// The writer, the marker lookup in open and the item walks must use the same number, or they would
// miss each other's records.
constexpr std::uint16_t kIndex = 0;

// Every index environment: a 1 GiB map, at most 10 named databases, LMDB's defaults otherwise.
const EnvironmentOptions kIndexEnvironment{.map_size = std::size_t{1} << 30, .max_dbs = 10, .flags = 0, .mode = 0600};

// Calls f with the distance type that serves the metric.
template <class F>
decltype(auto) with_distance(Metric metric, F&& f) {
  // Cosine is served after the switch, so every path returns a value. f is instantiated for all
  // three distances, and its return type must be the same for each of them.
  switch (metric) {
    case Metric::Euclidean: return f(Euclidean{});
    case Metric::Manhattan: return f(Manhattan{});
    case Metric::Cosine: break;
  }
  return f(Cosine{});
}

// A result of the index code as an operation's result. (std::expected converts no expected<bool,
// E> to another error type by itself: bool is constructible from the expected.)
template <class T>
IndexResult<T> lift(std::expected<T, IndexError> done) {
  if (!done) return std::unexpected(std::move(done).error());
  // A void result has no value to move out, so success becomes an empty result.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*done);
  }
}

// The refusals of a vector before the index is touched: its length, then its components.
IndexResult<void> check_vector(const IndexSettings& settings, std::span<const float> vector) {
  // A wrong length wins over a bad component: with 3 dimensions, {1, NaN} is reported as
  // DimensionMismatch{3, 2}.
  if (vector.size() != settings.dimensions) {
    return std::unexpected(OperationError::DimensionMismatch{settings.dimensions, vector.size()});
  }
  if (auto fault = find_vector_fault(settings.metric, vector)) {
    return std::unexpected(OperationError::InvalidVector{*fault});
  }
  return {};
}

}  // namespace

std::string_view metric_name(Metric metric) {
  // The argument is passed for its type alone, since name() is a static member.
  return with_distance(metric, [](auto distance) { return decltype(distance)::name(); });
}

std::optional<Metric> metric_from_word(std::string_view word) {
  // The comparison is exact, so "L2" gives no metric while "l2" gives Euclidean.
  if (word == "cosine" || word == "cos") return Metric::Cosine;
  if (word == "euclidean" || word == "euclid" || word == "l2") return Metric::Euclidean;
  if (word == "manhattan" || word == "l1") return Metric::Manhattan;
  return std::nullopt;
}

std::optional<VectorFault> find_vector_fault(Metric metric, std::span<const float> vector) {
  return with_distance(metric, [&](auto distance) { return find_vector_fault<decltype(distance)>(vector); });
}

// Invariant: needs_build changes only while `writes` is held, right after the commit of the write
// that decides it, so it never reads false while a committed change waits for a build.
struct VectorIndex::State {
  IndexSettings settings;
  Environment env;
  Database database;
  std::mutex writes;
  // Atomic because needs_build() reads it without taking `writes`.
  std::atomic<bool> needs_build{false};

  // Runs op(writer, txn) in a write transaction of its own and commits it; then, still holding
  // `writes`, sets needs_build to after(result) unless that is none.
  template <class Op, class After>
  auto write(Op&& op, After&& after) {
    return with_distance(settings.metric, [&](auto distance) {
      using D = decltype(distance);
      using Value = typename decltype(op(std::declval<const IndexWriter<D>&>(), std::declval<WriteTxn&>()))::value_type;
      // Value is taken from op's return type without calling op. The spelled-out result type lets
      // the macros below return errors from several sources, and gives with_distance the same type
      // for each distance.
      return [&]() -> IndexResult<Value> {
        // Held from before the transaction begins until the flag is stored, so flags are stored in
        // the order of the commits. If an add commits after a build, the flag must end as the
        // add's true and not as the build's false.
        std::lock_guard lock(writes);
        ASSIGN_OR_RETURN(WriteTxn txn, env.begin_write());
        IndexResult<Value> done = lift(op(IndexWriter<D>(database, settings.dimensions, kIndex), txn));
        // Returning here drops the transaction uncommitted, so nothing op wrote is kept and
        // needs_build stays as it was.
        RETURN_IF_ERROR(done);
        RETURN_IF_ERROR(txn.commit());
        // Reached after a successful commit, so `after` may dereference the result without testing
        // it, as delete_item's does.
        if (std::optional<bool> value = after(done)) needs_build = *value;
        return done;
      }();
    });
  }

  // Runs op(reader, txn) on a reader opened in a read transaction of its own.
  template <class Op>
  auto read(Op&& op) const {
    return with_distance(settings.metric, [&](auto distance) {
      using D = decltype(distance);
      using Value = typename decltype(op(std::declval<const IndexReader<D>&>(), std::declval<const ReadTxn&>()))::value_type;
      return [&]() -> IndexResult<Value> {
        // An LMDB read transaction sees the last state committed before it began and does not wait
        // for a writer, so no mutex is needed.
        ASSIGN_OR_RETURN(ReadTxn txn, env.begin_read());
        // The reader is opened in the transaction that op then uses, so both see the same state of
        // the index.
        ASSIGN_OR_RETURN(IndexReader<D> reader, IndexReader<D>::open(txn, database));
        return lift(op(reader, txn));
      }();
    });
  }
};

VectorIndex::VectorIndex(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete, because unique_ptr needs the full type to delete it. A
// moved-from index has no state and may only be assigned to or destroyed.
VectorIndex::VectorIndex(VectorIndex&&) noexcept = default;
VectorIndex& VectorIndex::operator=(VectorIndex&&) noexcept = default;
VectorIndex::~VectorIndex() = default;

IndexResult<VectorIndex> VectorIndex::open(const std::filesystem::path& directory, const IndexSettings& settings) {
  // The accepted range is 1 to 4294967295; anything else is refused before the directory is
  // touched.
  if (settings.dimensions == 0 || settings.dimensions > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IndexError(IndexError::UnsupportedDimensions{settings.dimensions}));
  }
  ASSIGN_OR_RETURN(Environment env, Environment::open(directory, kIndexEnvironment));
  ASSIGN_OR_RETURN(WriteTxn txn, env.begin_write());
  ASSIGN_OR_RETURN(Database database, env.open_database(txn, "vectors"));
  // Updated markers are stored in the database, so an index closed with unbuilt changes opens
  // again with needs_build true.
  ASSIGN_OR_RETURN(bool pending, has_updated_marker(txn, database, kIndex));
  // LMDB keeps a newly opened database handle private to its transaction until the commit, so this
  // has to succeed before other transactions use the handle.
  RETURN_IF_ERROR(txn.commit());

  auto state = std::make_unique<State>(settings, std::move(env), database);
  state->needs_build = pending;
  return VectorIndex(std::move(state));
}

const IndexSettings& VectorIndex::settings() const { return state_->settings; }

bool VectorIndex::needs_build() const { return state_->needs_build; }

IndexResult<void> VectorIndex::add_item(std::uint32_t id, std::span<const float> vector) {
  // Checked before write() takes the mutex, so a refused vector neither waits for other writers
  // nor changes needs_build.
  RETURN_IF_ERROR(check_vector(settings(), vector));
  return state_->write([&](const auto& writer, WriteTxn& txn) { return writer.add_item(txn, id, vector); },
                       [](const auto&) { return true; });
}

IndexResult<void> VectorIndex::add_items(std::span<const Item> items) {
  // A first pass over the lengths alone, so a wrong length anywhere in the batch is reported ahead
  // of a NaN in an earlier item.
  for (const Item& item : items) {
    if (item.vector.size() != dimensions()) {
      return std::unexpected(OperationError::DimensionMismatch{dimensions(), item.vector.size()});
    }
  }
  // The batch holds spans over the caller's vectors, not copies, so they must stay in place until
  // the write returns.
  std::vector<ItemVector> batch;
  batch.reserve(items.size());
  for (const Item& item : items) {
    RETURN_IF_ERROR(check_vector(settings(), item.vector));
    batch.push_back({item.id, item.vector});
  }
  // Even an empty batch counts as a change, as VECTOR.ADDBATCH reports it.
  return state_->write([&](const auto& writer, WriteTxn& txn) { return writer.add_items(txn, batch); },
                       [](const auto&) { return true; });
}

IndexResult<bool> VectorIndex::delete_item(std::uint32_t id) {
  // For an id that is not stored the flag is left alone: a pending build stays pending and a built
  // index stays built.
  return state_->write([&](const auto& writer, WriteTxn& txn) { return writer.del_item(txn, id); },
                       [](const IndexResult<bool>& deleted) { return *deleted ? std::optional<bool>(true) : std::nullopt; });
}

IndexResult<void> VectorIndex::clear() {
  // The Updated markers are deleted with all the other records, so there is nothing left for a
  // build to do.
  return state_->write([](const auto& writer, WriteTxn& txn) { return writer.clear(txn); },
                       [](const auto&) { return false; });
}

IndexResult<void> VectorIndex::build() {
  return state_->write(
      [&](const auto& writer, WriteTxn& txn) {
        // Fields not set here keep their defaults, among them a cancel function that returns
        // false, so nothing stops this build early. If it fails, needs_build keeps its value.
        IndexBuilder builder;
        builder.random = BuildRandom::from_os_entropy();
        builder.ef_construction = settings().ef_construction;
        return writer.build(txn, builder);
      },
      [](const auto&) { return false; });
}

IndexResult<std::optional<std::vector<float>>> VectorIndex::get_item(std::uint32_t id) const {
  return state_->read([&](const auto& reader, const ReadTxn& txn) { return reader.item_vector(txn, id); });
}

IndexResult<bool> VectorIndex::contains(std::uint32_t id) const {
  // The return type is spelled out because the macro returns an error and the last line a bool,
  // which could not be deduced to one type.
  return state_->read([&](const auto& reader, const ReadTxn& txn) -> std::expected<bool, IndexError> {
    EncodedKey key = encode_node_key(NodeKey::item_key(kIndex, id));
    ASSIGN_OR_RETURN(auto value, get(txn, reader.database, key));
    return value.has_value();
  });
}

// Counts the Item keys without decoding their values: a damaged one still counts as an item.
IndexResult<std::size_t> VectorIndex::count_items() const {
  // Goes round State::read because walking keys needs no distance type and no opened reader.
  ASSIGN_OR_RETURN(ReadTxn txn, state_->env.begin_read());
  ASSIGN_OR_RETURN(PrefixIter items, iter_index_mode_prefix(txn, state_->database, kIndex, NodeMode::Item));
  std::size_t n = 0;
  while (true) {
    // The walk visits each item record, so the cost grows with the size of the index.
    ASSIGN_OR_RETURN(auto record, items.next());
    if (!record) return n;
    ++n;
  }
}

IndexResult<IndexInfo> VectorIndex::info() const {
  ASSIGN_OR_RETURN(std::size_t items, count_items());
  // The flag is read after the transaction of the count has ended, so the two need not describe
  // the same moment while writes are running.
  return IndexInfo{settings(), items, needs_build()};
}

IndexResult<std::vector<SearchResult>> VectorIndex::search(std::span<const float> query, std::size_t k,
                                                           std::optional<std::uint64_t> ef) const {
  RETURN_IF_ERROR(check_vector(settings(), query));
  // A given ef replaces the index's setting, whatever its value.
  const std::uint64_t candidates = ef.value_or(ef_search());
  return state_->read([&](const auto& reader, const ReadTxn& txn) {
    return search_reader(reader, txn, query, k, candidates);
  });
}

IndexResult<std::vector<SearchResult>> VectorIndex::search_by_item(std::uint32_t id, std::size_t k,
                                                                   std::optional<std::uint64_t> ef) const {
  const std::uint64_t candidates = ef.value_or(ef_search());
  ASSIGN_OR_RETURN(auto found, state_->read([&](const auto& reader, const ReadTxn& txn) {
    // Qualified because the plain name would find the member function being defined.
    return lorpex::search_by_item(reader, txn, id, k, candidates);
  }));
  // The read itself succeeded; a missing item arrives as an empty optional and becomes an error
  // here.
  if (!found) return std::unexpected(OperationError::ItemNotFound{id});
  return std::move(*found);
}

}  // namespace lorpex
