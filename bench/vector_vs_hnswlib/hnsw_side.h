#pragma once

// hnswlib in the vector benchmark, run as a black box over the same rows: squared L2, or inner
// product over unit rows for cosine. Its header defines functions out of line, so only
// hnsw_side.cpp includes it.

#include <memory>
#include <utility>

#include "bench/vector_vs_hnswlib/bench_data.h"

namespace bench {

class HnswSide {
 public:
  HnswSide(const Matrix& data, bool cosine);
  ~HnswSide();

  double build(std::size_t threads);
  std::pair<Neighbours, double> search(Matrix queries, std::size_t ef);
  // The items that a walk of layer 0 from the entry point never reaches.
  std::size_t unreachable() const;

 private:
  struct Index;

  Matrix data_;
  bool cosine_;
  std::unique_ptr<Index> index_;
};

}  // namespace bench
