/*
 * Finds exact nearest neighbours by scanning all items, and keeps the same items in an on-disk
 * index that lives as long as its object. Items enter through add(), and build() must follow
 * before search() or unreachable() can read a graph that covers them. Each change commits in its
 * own write transaction and each read opens its own, so a call sees what earlier calls committed.
 */
#pragma once

// lorpex in the vector benchmark: an index in a fresh LMDB environment, and brute force by
// lorpex's own distances.

#include <oneapi/tbb/parallel_for.h>
#include <stdlib.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/vector_vs_hnswlib/bench_data.h"
#include "lorpex/src/distance.h"
#include "lorpex/src/key.h"
#include "lorpex/src/lmdb.h"
#include "lorpex/src/metadata.h"
#include "lorpex/src/node.h"
#include "lorpex/src/reader.h"
#include "lorpex/src/search.h"
#include "lorpex/src/writer.h"

namespace bench {

// Pairs a raw vector with the header that D derives from its bytes, the form D::distance takes, so
// rows can be scored without being stored first.
template <class D>
lorpex::ItemNode item_of(std::span<const float> v) {
  lorpex::Bytes bytes = lorpex::float_bytes(v);
  return {D::header(bytes), bytes};
}

// Queries run in parallel without a lock because each task writes only its own truth[q], whose
// slot exists before the loop starts.
template <class D>
Neighbours brute_force(const Collection& items, const Matrix& queries) {
  Neighbours truth(rows(queries));
  tbb::parallel_for(std::size_t{0}, truth.size(), [&](std::size_t q) {
    const lorpex::ItemNode query = item_of<D>(row(queries, q));
    std::vector<lorpex::ScoredItem> all(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      all[i] = {D::distance(query, item_of<D>(row(items.data, i))), items.ids[i]};
    }
    // Sorting past the end would be undefined, so a small collection gives shorter lists: if kK is
    // 10, 4 items give k = 4.
    const std::size_t k = std::min(kK, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end(), lorpex::pair_less);
    for (std::size_t i = 0; i < k; ++i) truth[q].push_back(all[i].item);
  });
  return truth;
}

// One lorpex index in a fresh LMDB environment, removed when dropped.
template <class D>
class LorpexSide {
 public:
  LorpexSide() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-vector-XXXXXX").string();
    // mkdtemp overwrites the trailing X's in place, so it needs a writable buffer, and pattern
    // holds the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    dir_ = pattern;
    // The cast precedes the shift because 8 << 30 is 8589934592 (8 GiB), too large for a 32-bit
    // int.
    auto env = lorpex::Environment::open(dir_, {.map_size = std::size_t{8} << 30});
    if (!env) fail(env.error().text());
    env_.emplace(std::move(*env));
    // LMDB makes a database handle opened in a transaction available to later ones only once that
    // transaction commits, so db_ depends on the commit below.
    auto txn = begin_write();
    auto db = env_->open_database(txn, "vectors");
    if (!db) fail(db.error().text());
    db_ = *db;
    if (!txn.commit()) fail("commit failed");
  }
  // Once the delegated constructor returns, the object counts as constructed, so an exception from
  // add() still runs the destructor and removes the directory.
  explicit LorpexSide(const Collection& items) : LorpexSide() { add(items); }
  ~LorpexSide() {
    // The environment is closed before its files are deleted. remove_all then reports failure
    // through ec, as a destructor must not throw.
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A copy would share the directory, and the first of the two destroyed would delete it under the
  // other.
  LorpexSide(const LorpexSide&) = delete;
  LorpexSide& operator=(const LorpexSide&) = delete;

  void add(const Collection& items) {
    auto txn = begin_write();
    std::vector<lorpex::ItemVector> batch;
    for (std::size_t i = 0; i < items.size(); ++i) batch.push_back({items.ids[i], row(items.data, i)});
    if (auto added = writer().add_items(txn, batch); !added) fail(added.error().text());
    if (!txn.commit()) fail("commit failed");
  }
  void remove(const std::vector<std::uint32_t>& ids) {
    auto txn = begin_write();
    for (std::uint32_t id : ids) {
      if (!writer().del_item(txn, id)) fail("del_item failed");
    }
    if (!txn.commit()) fail("commit failed");
  }

  // Builds and commits with `threads` pool threads; returns the seconds taken.
  double build(std::size_t threads, std::uint32_t seed = 100) {
    // The final 1 overwrites the value left by an earlier build, as when a run builds with 8
    // threads and then with 1.
    setenv("LORPEX_BUILD_THREADS", std::to_string(threads).c_str(), 1);
    std::mt19937 rng(seed);
    lorpex::IndexBuilder builder;
    // The generator is local and freshly seeded, so each call with the same seed starts the same
    // random sequence.
    builder.random = [&rng] { return static_cast<std::uint32_t>(rng()); };
    builder.ef_construction = kEfConstruction;
    // The clock covers opening the transaction and the commit, so the time includes writing the
    // index to LMDB.
    const auto start = Clock::now();
    auto txn = begin_write();
    auto built = writer().build(txn, builder);
    if (!built) fail(built.error().text());
    if (!txn.commit()) fail("commit failed");
    return seconds_since(start);
  }

  // Runs every query single-threaded; returns the results and the queries per second.
  std::pair<Neighbours, double> search(const Matrix& queries, std::size_t ef) const {
    // One read transaction serves all queries, and it and the reader are opened before the clock
    // starts.
    auto txn = env_->begin_read();
    if (!txn) fail(txn.error().text());
    auto reader = lorpex::IndexReader<D>::open(*txn, db_);
    if (!reader) fail(reader.error().text());
    Neighbours found(rows(queries));
    const auto start = Clock::now();
    for (std::size_t q = 0; q < found.size(); ++q) {
      auto results = lorpex::search_reader<D>(*reader, *txn, row(queries, q), kK, ef);
      if (!results) fail(results.error().text());
      for (const auto& r : *results) found[q].push_back(r.item);
    }
    return {std::move(found), static_cast<double>(found.size()) / seconds_since(start)};
  }

  std::vector<std::uint32_t> entry_points() const {
    auto txn = env_->begin_read();
    if (!txn) fail(txn.error().text());
    auto metadata = lorpex::get_index_metadata(*txn, db_, 0);
    // The first test catches a failed read, the second a record that does not exist.
    if (!metadata || !*metadata) fail("no metadata");
    return (*metadata)->entry_points();
  }

  // The items that a walk of layer 0's stored links from the entry points never reaches.
  std::size_t unreachable() const {
    auto txn = env_->begin_read();
    if (!txn) fail(txn.error().text());
    auto metadata = lorpex::get_index_metadata(*txn, db_, 0);
    if (!metadata || !*metadata) fail("no metadata");
    lorpex::Bitmap reached;
    std::deque<std::uint32_t> queue;
    for (std::uint32_t id : (*metadata)->entry_points()) {
      // addChecked is true only for an id not yet in the set, so each id is queued at most once
      // and cycles end.
      if (reached.addChecked(id)) queue.push_back(id);
    }
    while (!queue.empty()) {
      const std::uint32_t id = queue.front();
      queue.pop_front();
      lorpex::EncodedKey key = lorpex::encode_node_key(lorpex::NodeKey::links(0, id, 0));
      auto value = lorpex::get(*txn, db_, key);
      if (!value) fail(value.error().text());
      // An id without a links record leads nowhere, but stays in reached.
      if (!*value) continue;
      auto links = lorpex::decode_links_node(**value);
      if (!links) fail(links.error().text);
      for (std::uint32_t n : *links) {
        if (reached.addChecked(n)) queue.push_back(n);
      }
    }
    // Intersecting first ignores reached ids that are not items: with items {1,2,3,4} and reached
    // {1,2,9} the result is 4 - 2 = 2.
    return (*metadata)->items.cardinality() - ((*metadata)->items & reached).cardinality();
  }

 private:
  lorpex::IndexWriter<D> writer() const { return lorpex::IndexWriter<D>(db_, kDim); }
  // LMDB allows one write transaction at a time, so a caller must finish one before beginning
  // another.
  lorpex::WriteTxn begin_write() {
    auto txn = env_->begin_write();
    if (!txn) fail(txn.error().text());
    return std::move(*txn);
  }

  std::filesystem::path dir_;
  // Optional so that the constructor can fill it after making the directory and the destructor can
  // close it early.
  std::optional<lorpex::Environment> env_;
  lorpex::Database db_;
};

}  // namespace bench
