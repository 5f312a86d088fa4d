// lorpex against hnswlib: recall@10 against brute force at ef 50/100/200, build time with N
// threads and with 1, and single-thread queries per second, on two seeded synthetic datasets
// (low-rank latent data and 100 Gaussian clusters) under the Euclidean and cosine distances.
// Both indexes use M=16 / M0=32 and ef_construction 100, in one process on the same data.
#include <hnswlib/hnswlib.h>
#include <oneapi/tbb/parallel_for.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lorpex/src/distance.h"
#include "lorpex/src/lmdb.h"
#include "lorpex/src/reader.h"
#include "lorpex/src/search.h"
#include "lorpex/src/writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using Matrix = std::vector<float>;  // row-major, `dim` floats per row

constexpr std::size_t kDim = 128;
constexpr std::size_t kK = 10;
constexpr std::size_t kM = 16;
constexpr std::size_t kEfConstruction = 100;

struct Options {
  std::size_t n = 100000;
  std::size_t queries = 1000;
  std::size_t threads = 8;
  bool single_thread_build = true;
  std::size_t repeats = 1;
  std::string dataset;  // empty: both
  std::string metric;   // empty: both
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Being noreturn, it lets callers use a result right after testing it. std::exit skips the
// destructors of locals, so a LorpexSide alive at that moment leaves its directory behind.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_vector: %s\n", what.c_str());
  std::exit(1);
}

// Rank-16 latent factors through a fixed random projection, plus a little isotropic noise.
Matrix latent_rows(std::size_t rows, std::mt19937& rng, const Matrix& projection) {
  constexpr std::size_t rank = 16;
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Matrix out(rows * kDim);
  std::vector<float> z(rank);
  for (std::size_t r = 0; r < rows; ++r) {
    for (float& v : z) v = normal(rng);
    for (std::size_t d = 0; d < kDim; ++d) {
      float x = 0.05f * normal(rng);
      // Row d of the projection holds the 16 weights of dimension d, so each coordinate is a dot
      // product with the row's latent vector, added to the noise drawn above.
      for (std::size_t j = 0; j < rank; ++j) x += projection[d * rank + j] * z[j];
      out[r * kDim + d] = x;
    }
  }
  return out;
}

// Points around 100 Gaussian centres.
Matrix cluster_rows(std::size_t rows, std::mt19937& rng, const Matrix& centres) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> pick(0, 99);
  Matrix out(rows * kDim);
  for (std::size_t r = 0; r < rows; ++r) {
    const std::size_t c = pick(rng);
    // The centres have unit spread per coordinate and the points 0.5 around them, so clusters are
    // distinct but not tight.
    for (std::size_t d = 0; d < kDim; ++d) out[r * kDim + d] = centres[c * kDim + d] + 0.5f * normal(rng);
  }
  return out;
}

struct Dataset {
  std::string name;
  Matrix data;
  Matrix queries;
};

// The generator first draws the shape (projection or centres), then the data, then the queries.
// Queries thus follow the same distribution as the data without repeating its rows, and changing n
// changes the queries as well. The seeds are fixed, but std::normal_distribution may give other
// numbers with another standard library.
Dataset make_dataset(std::string_view name, const Options& options) {
  std::mt19937 rng(name == "latent" ? 42 : 43);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  Matrix shape(name == "latent" ? kDim * 16 : 100 * kDim);
  for (float& v : shape) v = normal(rng);
  auto rows = [&](std::size_t n) {
    return name == "latent" ? latent_rows(n, rng, shape) : cluster_rows(n, rng, shape);
  };
  Dataset out{std::string(name), rows(options.n), {}};
  out.queries = rows(options.queries);
  return out;
}

void normalise_rows(Matrix& m) {
  for (std::size_t r = 0; r < m.size() / kDim; ++r) {
    float sum = 0.0f;
    for (std::size_t d = 0; d < kDim; ++d) sum += m[r * kDim + d] * m[r * kDim + d];
    // A row of zeros stays zero instead of being divided by zero.
    const float inv = sum > 0 ? 1.0f / std::sqrt(sum) : 0.0f;
    for (std::size_t d = 0; d < kDim; ++d) m[r * kDim + d] *= inv;
  }
}

// A view into the matrix, valid only as long as `m` is neither destroyed nor resized.
std::span<const float> row(const Matrix& m, std::size_t r) { return {m.data() + r * kDim, kDim}; }

// Builds in memory the node that D::distance takes, with the header computed from the vector by
// the same distance type.
template <class D>
lorpex::ItemNode item_of(std::span<const float> v) {
  lorpex::Bytes bytes = lorpex::float_bytes(v);
  return {D::header(bytes), bytes};
}

// The exact k nearest of every query, by lorpex's own distance.
template <class D>
std::vector<std::vector<std::uint32_t>> brute_force(const Dataset& set) {
  const std::size_t n = set.data.size() / kDim;
  std::vector<std::vector<std::uint32_t>> truth(set.queries.size() / kDim);
  // Queries run in parallel without a lock: each writes only its own slot of `truth`, which is
  // sized beforehand, and has its own `all`.
  tbb::parallel_for(std::size_t{0}, truth.size(), [&](std::size_t q) {
    const lorpex::ItemNode query = item_of<D>(row(set.queries, q));
    std::vector<lorpex::ScoredItem> all(n);
    for (std::size_t i = 0; i < n; ++i) {
      all[i] = {D::distance(query, item_of<D>(row(set.data, i))), static_cast<std::uint32_t>(i)};
    }
    // Needs at least kK rows in the data set. Only the first ten places are put in order, which is
    // cheaper than sorting every distance.
    std::partial_sort(all.begin(), all.begin() + kK, all.end(), lorpex::pair_less);
    for (std::size_t i = 0; i < kK; ++i) truth[q].push_back(all[i].item);
  });
  return truth;
}

// Counts the ids found in both lists, whatever their order. A query that returns fewer than ten
// ids loses the missing ones: 9870 hits over 1000 queries give 9870 / 10000 = 0.9870.
double recall(const std::vector<std::vector<std::uint32_t>>& found,
              const std::vector<std::vector<std::uint32_t>>& truth) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < truth.size(); ++q) {
    std::set<std::uint32_t> exact(truth[q].begin(), truth[q].end());
    for (std::uint32_t id : found[q]) hits += exact.count(id);
  }
  return static_cast<double>(hits) / static_cast<double>(truth.size() * kK);
}

// One lorpex index in a fresh LMDB environment, removed when dropped.
template <class D>
class LorpexSide {
 public:
  // Stores and commits the vectors up front, so that build() times the index build and its commit
  // but not the loading of the items.
  explicit LorpexSide(const Matrix& data) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench-vector-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` must be writable and holds the real
    // directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
    dir_ = pattern;
    auto env = lorpex::Environment::open(dir_, {.map_size = std::size_t{8} << 30});
    if (!env) fail(env.error().text());
    env_.emplace(std::move(*env));
    auto txn = begin_write();
    auto db = env_->open_database(txn, "vectors");
    if (!db) fail(db.error().text());
    db_ = *db;
    lorpex::IndexWriter<D> writer(db_, kDim);
    for (std::size_t i = 0; i < data.size() / kDim; ++i) {
      if (!writer.add_item(txn, static_cast<std::uint32_t>(i), row(data, i))) fail("add_item failed");
    }
    if (!txn.commit()) fail("commit failed");
  }
  ~LorpexSide() {
    // The environment is closed before its files are removed. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    env_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Builds and commits with `threads` pool threads; returns the seconds taken.
  double build(std::size_t threads) {
    // The thread count reaches the builder through the environment, so it must be set before
    // build() is called. The final 1 overwrites the value left by an earlier build.
    setenv("LORPEX_BUILD_THREADS", std::to_string(threads).c_str(), 1);
    // Seeded anew for each build, so repeated builds start from the same random sequence. The
    // builder's callback refers to this local, which outlives the build.
    std::mt19937 rng(100);
    lorpex::IndexBuilder builder;
    builder.random = [&rng] { return static_cast<std::uint32_t>(rng()); };
    builder.ef_construction = kEfConstruction;
    const auto start = Clock::now();
    auto txn = begin_write();
    auto built = lorpex::IndexWriter<D>(db_, kDim).build(txn, builder);
    if (!built) fail(built.error().text());
    if (!txn.commit()) fail("commit failed");
    return seconds_since(start);
  }

  // Runs every query single-threaded; returns the results and the queries per second.
  std::pair<std::vector<std::vector<std::uint32_t>>, double> search(const Matrix& queries, std::size_t ef) {
    // The transaction and the reader are opened before the clock starts, so the rate covers the
    // queries alone.
    auto txn = env_->begin_read();
    if (!txn) fail(txn.error().text());
    auto reader = lorpex::IndexReader<D>::open(*txn, db_);
    if (!reader) fail(reader.error().text());
    std::vector<std::vector<std::uint32_t>> found(queries.size() / kDim);
    const auto start = Clock::now();
    for (std::size_t q = 0; q < found.size(); ++q) {
      auto results = lorpex::search_reader<D>(*reader, *txn, row(queries, q), kK, ef);
      if (!results) fail(results.error().text());
      for (const auto& r : *results) found[q].push_back(r.item);
    }
    // std::move is only a cast here; `found` is emptied when the pair is constructed, after its
    // size has been read for the rate.
    return {std::move(found), static_cast<double>(found.size()) / seconds_since(start)};
  }

 private:
  lorpex::WriteTxn begin_write() {
    auto txn = env_->begin_write();
    if (!txn) fail(txn.error().text());
    return std::move(*txn);
  }

  std::filesystem::path dir_;
  // Optional because it is opened in the constructor body and has to be closed before the
  // directory is removed.
  std::optional<lorpex::Environment> env_;
  lorpex::Database db_;
};

// hnswlib over the same rows: squared L2, or inner product over unit rows for cosine.
class HnswSide {
 public:
  // Works on its own copy of the rows, so normalising them for cosine leaves the shared data set
  // as it was.
  HnswSide(const Matrix& data, bool cosine) : data_(data), cosine_(cosine) {
    if (cosine_) normalise_rows(data_);
    if (cosine_) {
      // hnswlib's inner product distance is 1 minus the dot product, which on unit vectors is the
      // cosine distance.
      space_ = std::make_unique<hnswlib::InnerProductSpace>(kDim);
    } else {
      space_ = std::make_unique<hnswlib::L2Space>(kDim);
    }
  }

  double build(std::size_t threads) {
    const std::size_t n = data_.size() / kDim;
    // Each call starts a new, empty index with room for exactly n rows. hnswlib derives the layer
    // 0 limit as twice M, here 32.
    index_ = std::make_unique<hnswlib::HierarchicalNSW<float>>(space_.get(), n, kM, kEfConstruction, 100);
    const auto start = Clock::now();
    std::vector<std::thread> workers;
    std::atomic<std::size_t> next{0};
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // The atomic counter hands each row to exactly one worker. The row number is also the
        // label, which makes the results comparable with the ids from brute_force().
        for (std::size_t i = next++; i < n; i = next++) index_->addPoint(data_.data() + i * kDim, i);
      });
    }
    for (auto& w : workers) w.join();
    return seconds_since(start);
  }

  // Takes the queries by value, so they can be normalised in a private copy before the clock
  // starts. build() must have run, as it creates the index.
  std::pair<std::vector<std::vector<std::uint32_t>>, double> search(Matrix queries, std::size_t ef) {
    if (cosine_) normalise_rows(queries);
    index_->setEf(ef);
    std::vector<std::vector<std::uint32_t>> found(queries.size() / kDim);
    const auto start = Clock::now();
    for (std::size_t q = 0; q < found.size(); ++q) {
      auto results = index_->searchKnn(queries.data() + q * kDim, kK);
      // The queue yields the farthest neighbour first, so the ids come out in reverse order;
      // recall() does not depend on order.
      while (!results.empty()) {
        found[q].push_back(static_cast<std::uint32_t>(results.top().second));
        results.pop();
      }
    }
    return {std::move(found), static_cast<double>(found.size()) / seconds_since(start)};
  }

 private:
  Matrix data_;
  bool cosine_;
  std::unique_ptr<hnswlib::SpaceInterface<float>> space_;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index_;
};

// Compares both libraries under one distance. The two sides made here are built once each, by the
// last repeat of the first measure() call, and then serve all the searches.
template <class D>
void run(const Dataset& set, const Options& options) {
  const bool cosine = std::string_view(D::name()) == "cosine";
  const char* metric = cosine ? "cosine" : "euclidean";
  const auto truth = brute_force<D>(set);

  LorpexSide<D> lorpex_side(set.data);
  HnswSide hnsw_side(set.data, cosine);
  auto report_build = [&](std::size_t threads, double l, double h) {
    std::printf("%s %s build threads=%zu lorpex=%.3f hnswlib=%.3f ratio=%.3f\n", set.name.c_str(),
                metric, threads, l, h, l / h);
    std::fflush(stdout);
  };
  // The fastest of `repeats` builds on fresh copies, lorpex and hnswlib taking turns, so that a
  // burst of load on a shared machine hits both sides alike. The last N-thread builds are kept
  // for the searches.
  auto measure = [&](std::size_t threads, bool keep) {
    double l = 1e300, h = 1e300;
    for (std::size_t r = 0; r < options.repeats; ++r) {
      // With 3 repeats and `keep` set, the first two builds go to throwaway copies and the third
      // to the kept sides. Without `keep` all go to copies, so the later single-thread run does
      // not replace the indexes used for searching.
      const bool last = keep && r + 1 == options.repeats;
      if (last) {
        l = std::min(l, lorpex_side.build(threads));
        h = std::min(h, hnsw_side.build(threads));
      } else {
        LorpexSide<D> lorpex_copy(set.data);
        HnswSide hnsw_copy(set.data, cosine);
        l = std::min(l, lorpex_copy.build(threads));
        h = std::min(h, hnsw_copy.build(threads));
      }
    }
    report_build(threads, l, h);
  };
  measure(options.threads, true);
  // Skipped when the main build already used one thread, as it would measure the same thing again.
  if (options.single_thread_build && options.threads != 1) measure(1, false);
  for (std::size_t ef : {50, 100, 200}) {
    auto [lorpex_found, lorpex_qps] = lorpex_side.search(set.queries, ef);
    auto [hnsw_found, hnsw_qps] = hnsw_side.search(set.queries, ef);
    // Here a ratio above 1 favours lorpex, since it compares rates; in the build lines, which
    // compare times, a ratio below 1 does.
    std::printf("%s %s ef=%zu recall=%.4f hnswlib_recall=%.4f qps_ratio=%.3f\n", set.name.c_str(),
                metric, ef, recall(lorpex_found, truth), recall(hnsw_found, truth),
                lorpex_qps / hnsw_qps);
    std::printf("# %s %s ef=%zu lorpex_qps=%.0f hnswlib_qps=%.0f\n", set.name.c_str(), metric, ef,
                lorpex_qps, hnsw_qps);
    std::fflush(stdout);
  }
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Reads the argument after the current flag and advances the loop's index past it, so the
    // value is not taken for a flag.
    auto value = [&]() -> std::size_t {
      if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
      return std::stoull(argv[++i]);
    };
    if (arg == "--n") {
      options.n = value();
    } else if (arg == "--queries") {
      options.queries = value();
    } else if (arg == "--threads") {
      options.threads = value();
    } else if (arg == "--dataset" && i + 1 < argc) {
      options.dataset = argv[++i];
    } else if (arg == "--metric" && i + 1 < argc) {
      options.metric = argv[++i];
    } else if (arg == "--repeats") {
      // At least one repeat is needed: with none, the kept indexes would not be built before the
      // searches use them.
      options.repeats = std::max<std::size_t>(1, value());
    } else if (arg == "--no-single-thread-build") {
      options.single_thread_build = false;
    } else {
      fail("usage: bench_vector [--n N] [--queries Q] [--threads T] [--repeats R] [--dataset latent|clusters] [--metric euclidean|cosine] [--no-single-thread-build]");
    }
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse(argc, argv);
  std::printf("# n=%zu dim=%zu queries=%zu k=%zu M=%zu M0=%zu ef_construction=%zu\n", options.n, kDim,
              options.queries, kK, kM, 2 * kM, kEfConstruction);
  // The data set is generated once per name and shared by both metrics, which leave it unchanged.
  for (std::string_view name : {"latent", "clusters"}) {
    if (!options.dataset.empty() && options.dataset != name) continue;
    const Dataset set = make_dataset(name, options);
    if (options.metric.empty() || options.metric == "euclidean") run<lorpex::Euclidean>(set, options);
    if (options.metric.empty() || options.metric == "cosine") run<lorpex::Cosine>(set, options);
  }
  return 0;
}
