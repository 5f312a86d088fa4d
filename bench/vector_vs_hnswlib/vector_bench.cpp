// lorpex against hnswlib: recall@10 against brute force at ef 50/100/200, build time with N
// threads and with 1, and single-thread queries per second, on two seeded synthetic datasets
// (low-rank latent data and 100 Gaussian clusters) under the Euclidean and cosine distances; on
// uniform random data, recall and the items a layer-0 walk from the entry points cannot reach;
// and, on the latent data, rebuilds after deletions beside fresh builds (churn.h).
// Both indexes use M=16 / M0=32 and ef_construction 100, in one process on the same data.
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "bench/vector_vs_hnswlib/churn.h"
#include "bench/vector_vs_hnswlib/hnsw_side.h"
#include "bench/vector_vs_hnswlib/lorpex_side.h"
#include "bench/vector_vs_hnswlib/options.h"

namespace bench {
namespace {

template <class D>
const char* metric_of() {
  return std::string_view(D::name()) == "cosine" ? "cosine" : "euclidean";
}

template <class D>
void compare(const Dataset& set, const Options& options) {
  const bool cosine = std::string_view(D::name()) == "cosine";
  const char* metric = metric_of<D>();
  const Collection items = Collection::numbered(set.data);
  const auto truth = brute_force<D>(items, set.queries);

  LorpexSide<D> lorpex_side(items);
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
      const bool last = keep && r + 1 == options.repeats;
      if (last) {
        l = std::min(l, lorpex_side.build(threads));
        h = std::min(h, hnsw_side.build(threads));
      } else {
        LorpexSide<D> lorpex_copy(items);
        HnswSide hnsw_copy(set.data, cosine);
        l = std::min(l, lorpex_copy.build(threads));
        h = std::min(h, hnsw_copy.build(threads));
      }
    }
    report_build(threads, l, h);
  };
  measure(options.threads, true);
  if (options.single_thread_build && options.threads != 1) measure(1, false);
  for (std::size_t ef : {50, 100, 200}) {
    auto [lorpex_found, lorpex_qps] = lorpex_side.search(set.queries, ef);
    auto [hnsw_found, hnsw_qps] = hnsw_side.search(set.queries, ef);
    std::printf("%s %s ef=%zu recall=%.4f hnswlib_recall=%.4f qps_ratio=%.3f\n", set.name.c_str(),
                metric, ef, recall(lorpex_found, truth), recall(hnsw_found, truth),
                lorpex_qps / hnsw_qps);
    std::printf("# %s %s ef=%zu lorpex_qps=%.0f hnswlib_qps=%.0f\n", set.name.c_str(), metric, ef,
                lorpex_qps, hnsw_qps);
    std::fflush(stdout);
  }
}

// Uniform random vectors, where nearest neighbours are barely nearer than the rest: recall and
// reachability beside hnswlib.
template <class D>
void compare_uniform(const Options& options) {
  const bool cosine = std::string_view(D::name()) == "cosine";
  const char* metric = metric_of<D>();
  const Dataset set = make_dataset("uniform", options.uniform_n, options.queries);
  const Collection items = Collection::numbered(set.data);
  const auto truth = brute_force<D>(items, set.queries);
  LorpexSide<D> lorpex_side(items);
  HnswSide hnsw_side(set.data, cosine);
  const double l = lorpex_side.build(options.threads);
  const double h = hnsw_side.build(options.threads);
  std::printf("# uniform %s n=%zu build threads=%zu lorpex=%.3f hnswlib=%.3f\n", metric, items.size(),
              options.threads, l, h);
  const std::size_t unreachable = lorpex_side.unreachable();
  const std::size_t hnsw_unreachable = hnsw_side.unreachable();
  // Items that a search for their own vector at ef 50 does not find among its 10 results.
  auto not_found = [&](const Neighbours& found) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < found.size(); ++i) n += std::find(found[i].begin(), found[i].end(), i) == found[i].end();
    return n;
  };
  std::printf("# uniform %s ef=50 not_finding_themselves=%zu hnswlib_not_finding_themselves=%zu\n", metric,
              not_found(lorpex_side.search(set.data, 50).first), not_found(hnsw_side.search(set.data, 50).first));
  for (std::size_t ef : {50, 200}) {
    std::printf("uniform %s ef=%zu recall=%.4f hnswlib_recall=%.4f unreachable=%zu hnswlib_unreachable=%zu\n",
                metric, ef, recall(lorpex_side.search(set.queries, ef).first, truth),
                recall(hnsw_side.search(set.queries, ef).first, truth), unreachable, hnsw_unreachable);
    std::fflush(stdout);
  }
}

template <class D>
void run_metric(const Options& options) {
  if (options.runs("compare", options.part)) {
    for (std::string_view name : {"latent", "clusters"}) {
      if (!options.runs(std::string(name), options.dataset)) continue;
      compare<D>(make_dataset(name, options.n, options.queries), options);
    }
  }
  if (options.runs("uniform", options.part)) compare_uniform<D>(options);
  if (options.runs("churn", options.part)) run_churn<D>(options);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto text = [&]() -> std::string {
      if (i + 1 >= argc) fail(std::string(arg) + " needs a value");
      return argv[++i];
    };
    auto value = [&] { return static_cast<std::size_t>(std::stoull(text())); };
    if (arg == "--n") {
      options.n = value();
    } else if (arg == "--uniform-n") {
      options.uniform_n = value();
    } else if (arg == "--churn-n") {
      options.churn_n = value();
    } else if (arg == "--queries") {
      options.queries = value();
    } else if (arg == "--threads") {
      options.threads = value();
    } else if (arg == "--dataset") {
      options.dataset = text();
    } else if (arg == "--metric") {
      options.metric = text();
    } else if (arg == "--part") {
      options.part = text();
    } else if (arg == "--repeats") {
      options.repeats = std::max<std::size_t>(1, value());
    } else if (arg == "--no-single-thread-build") {
      options.single_thread_build = false;
    } else {
      fail("usage: bench_vector_vs_hnswlib [--n N] [--uniform-n N] [--churn-n N] [--queries Q] [--threads T] "
           "[--repeats R] [--part compare|uniform|churn] [--dataset latent|clusters] "
           "[--metric euclidean|cosine] [--no-single-thread-build]");
    }
  }
  return options;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  const bench::Options options = bench::parse(argc, argv);
  std::printf("# n=%zu uniform_n=%zu churn_n=%zu dim=%zu queries=%zu k=%zu M=%zu M0=%zu ef_construction=%zu\n",
              options.n, options.uniform_n, options.churn_n, bench::kDim, options.queries, bench::kK, bench::kM,
              2 * bench::kM, bench::kEfConstruction);
  if (options.runs("euclidean", options.metric)) bench::run_metric<lorpex::Euclidean>(options);
  if (options.runs("cosine", options.metric)) bench::run_metric<lorpex::Cosine>(options);
  return 0;
}
