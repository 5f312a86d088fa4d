#pragma once

#include "bench/vector_vs_hnswlib/bench_data.h"
#include "bench/vector_vs_hnswlib/options.h"

namespace bench {

// Rebuilds after deleting a share of the latent data, and after deleting the entry points while
// adding 30% new items, each beside a fresh build of the same final set:
//   latent <metric> delete=<50|95|99> recall=<r> fresh_recall=<r>
//   latent <metric> entry_points_deleted recall=<r> fresh_recall=<r>
template <class D>
void run_churn(const Options& options);

}  // namespace bench
