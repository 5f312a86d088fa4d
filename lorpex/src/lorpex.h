#pragma once

// lorpex: an HNSW vector index over LMDB. One index lives in one directory, its own LMDB
// environment (1 GiB map, at most 10 named databases, files of mode 0600) holding the database
// "vectors". Items are stored as they arrive and marked as changed; build() turns them into the
// graph in one write transaction; searches and item reads run on the built graph only, and refuse
// an index changed since its last build.
//
//   auto index = lorpex::VectorIndex::open("db3/vectors/products", {.dimensions = 3});
//   index->add_item(7, std::vector<float>{0.5f, 1.0f, -2.0f});
//   index->build();
//   auto nearest = index->search(std::vector<float>{0.5f, 1.0f, -2.0f}, 10);
//
// A VectorIndex is safe to use from many threads at once. Its writes (items added, deleted or
// cleared, builds) run one at a time, each together with the update of needs_build(), so
// needs_build() is never false while a committed change waits for a build. Reads run beside them
// on the snapshot of the last commit before they began. Within one thread only one operation may
// run at a time (LMDB binds a transaction to its thread).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "lorpex/src/index_error.h"
#include "lorpex/src/lmdb_error.h"
#include "lorpex/src/log.h"

namespace lorpex {

// The distance of an index.
enum class Metric : std::uint8_t { Cosine = 0, Euclidean = 1, Manhattan = 2 };

// "cosine", "euclidean", "manhattan".
std::string_view metric_name(Metric metric);
// The metric of an (already lower-cased) word: cosine/cos, euclidean/euclid/l2, manhattan/l1.
std::optional<Metric> metric_from_word(std::string_view word);

// Why `vector` may not enter an index of the metric (as an item or as a query), if it may not:
// a NaN or infinite component, or, for the cosine metric, all components zero. The reply text of
// a fault is vector_fault_text (index_error.h).
std::optional<VectorFault> find_vector_fault(Metric metric, std::span<const float> vector);

// The neighbour limits of every graph: above layer 0, and on layer 0.
inline constexpr std::size_t kNeighbourLimit = 16;
inline constexpr std::size_t kLayerZeroNeighbourLimit = 32;

// What an index is opened with. Nothing of it is stored; the stored records are not compared
// with it when the index is opened (a search then refuses a graph built by another metric).
struct IndexSettings {
  std::size_t dimensions = 0;          // 1 to 4294967295
  Metric metric = Metric::Cosine;
  std::uint64_t ef_construction = 100;  // candidates of each layer walk of a build
  std::uint64_t ef_search = 50;         // candidates of a search, at least k
};

// One item of a batch.
struct Item {
  std::uint32_t id = 0;
  std::vector<float> vector;
};

// One search result: an item and its distance to the query, by the index's metric (the cosine
// distance in [0, 1], the squared Euclidean distance, or the sum of absolute differences).
struct SearchResult {
  std::uint32_t item = 0;
  float distance = 0.0f;

  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};

// What VECTOR.INFO shows of an index.
struct IndexInfo {
  IndexSettings settings;
  std::size_t items = 0;  // stored items, built or not
  bool needs_build = false;
};

// The failure of an operation of an open index, sorted as its caller must tell them apart. The
// refusals of the input (DimensionMismatch, InvalidVector) come before any LMDB access.
class OperationError {
 public:
  struct DimensionMismatch {
    std::size_t expected;  // the index's dimensions
    std::size_t got;       // the vector's length
  };
  struct InvalidVector {
    VectorFault fault;
  };
  // search_by_item of an item that has no stored vector.
  struct ItemNotFound {
    std::uint32_t item;
  };
  // The operation's own LMDB step failed: opening the environment or the database "vectors",
  // beginning or committing its transaction.
  struct Database {
    LmdbError error;
  };
  // The index code failed, its reads and writes of LMDB included.
  struct Index {
    IndexError error;
  };
  using Variant = std::variant<DimensionMismatch, InvalidVector, ItemNotFound, Database, Index>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  OperationError(T&& value) : value_(std::forward<T>(value)) {}
  // An LMDB failure of the operation's own step is Database; anything the index code reports,
  // its LMDB failures included, is Index.
  OperationError(LmdbError error) : value_(Database{std::move(error)}) {}
  OperationError(IndexError error) : value_(Index{std::move(error)}) {}

  const Variant& value() const { return value_; }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T& as() const {
    return std::get<T>(value_);
  }

 private:
  Variant value_;
};

template <class T>
using IndexResult = std::expected<T, OperationError>;

// One open index. Movable, not copyable; a moved-from index may only be destroyed.
class VectorIndex {
 public:
  // Opens the LMDB environment in `directory`, which must exist (LMDB keeps data.mdb and
  // lock.mdb there), creating the database "vectors" when it is new. A directory is open at most
  // once per process: a second open fails until the first index (and every operation still using
  // it) is gone. needs_build() starts true when the stored index holds changes not yet built.
  static IndexResult<VectorIndex> open(const std::filesystem::path& directory, const IndexSettings& settings);

  VectorIndex(VectorIndex&&) noexcept;
  VectorIndex& operator=(VectorIndex&&) noexcept;
  ~VectorIndex();

  const IndexSettings& settings() const;
  std::size_t dimensions() const { return settings().dimensions; }
  Metric metric() const { return settings().metric; }
  std::uint64_t ef_construction() const { return settings().ef_construction; }
  std::uint64_t ef_search() const { return settings().ef_search; }
  static constexpr std::size_t m() { return kNeighbourLimit; }
  static constexpr std::size_t m0() { return kLayerZeroNeighbourLimit; }
  // Whether committed changes (or a batch, even an empty one) wait for a build.
  bool needs_build() const;

  // Stores or replaces an item. Refuses a vector whose length is not the index's dimensions, and
  // one that find_vector_fault refuses.
  IndexResult<void> add_item(std::uint32_t id, std::span<const float> vector);
  // Stores every item in one transaction, in order (a repeated id keeps its last vector); checks
  // every length, then every vector, first: one refusal stores nothing.
  IndexResult<void> add_items(std::span<const Item> items);
  // Whether the item was stored (and is now deleted).
  IndexResult<bool> delete_item(std::uint32_t id);
  // Deletes every item, the graph and its metadata; needs_build() becomes false and reads fail
  // until the next build.
  IndexResult<void> clear();
  // Builds or brings up to date the graph over the stored items.
  IndexResult<void> build();

  // The stored vector of an item of the built graph; none when the item is not stored.
  IndexResult<std::optional<std::vector<float>>> get_item(std::uint32_t id) const;
  IndexResult<bool> contains(std::uint32_t id) const;
  // Stored items, built or not.
  IndexResult<std::size_t> count_items() const;
  IndexResult<IndexInfo> info() const;

  // The k items nearest to the query, nearest first (equal distances: smaller id first), with
  // max(ef, k) candidates, ef being ef_search() unless given. The query is refused as add_item
  // refuses a vector. k = 0 finds nothing.
  IndexResult<std::vector<SearchResult>> search(std::span<const float> query, std::size_t k,
                                                std::optional<std::uint64_t> ef = std::nullopt) const;
  // The k items nearest to a stored item, never the item itself; ItemNotFound when it is not stored.
  IndexResult<std::vector<SearchResult>> search_by_item(std::uint32_t id, std::size_t k,
                                                        std::optional<std::uint64_t> ef = std::nullopt) const;

 private:
  struct State;
  explicit VectorIndex(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

}  // namespace lorpex
