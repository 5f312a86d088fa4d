/*
 * Times an hnswlib build and its queries over a private copy of the rows, and counts what a graph
 * walk misses. The constructor only prepares the rows and the distance space. build() creates the
 * graph, so it must run before search() or unreachable(), which dereference it. Each row's number
 * is its hnswlib label, and search() hands that label back as the item id.
 */
#include "bench/vector_vs_hnswlib/hnsw_side.h"

#include <hnswlib/hnswlib.h>

#include <atomic>
#include <deque>
#include <thread>
#include <vector>

namespace bench {

// The graph keeps pointers into the space for its distance function, so the space is declared
// first and therefore destroyed last.
struct HnswSide::Index {
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> graph;
};

HnswSide::HnswSide(const Matrix& data, bool cosine) : data_(data), cosine_(cosine), index_(std::make_unique<Index>()) {
  if (cosine_) normalise_rows(data_);
  if (cosine_) {
    index_->space = std::make_unique<hnswlib::InnerProductSpace>(kDim);
  } else {
    index_->space = std::make_unique<hnswlib::L2Space>(kDim);
  }
}

HnswSide::~HnswSide() = default;

double HnswSide::build(std::size_t threads) {
  const std::size_t n = rows(data_);
  auto& graph = index_->graph;
  graph = std::make_unique<hnswlib::HierarchicalNSW<float>>(index_->space.get(), n, kM, kEfConstruction, 100);
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  std::atomic<std::size_t> next{0};
  for (std::size_t t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      // The atomic next++ hands each row to exactly one worker, whatever their relative speed.
      for (std::size_t i = next++; i < n; i = next++) graph->addPoint(data_.data() + i * kDim, i);
    });
  }
  for (auto& w : workers) w.join();
  return seconds_since(start);
}

std::pair<Neighbours, double> HnswSide::search(Matrix queries, std::size_t ef) {
  if (cosine_) normalise_rows(queries);
  auto& graph = index_->graph;
  graph->setEf(ef);
  Neighbours found(rows(queries));
  const auto start = Clock::now();
  for (std::size_t q = 0; q < found.size(); ++q) {
    auto results = graph->searchKnn(queries.data() + q * kDim, kK);
    // hnswlib's queue has the farthest result on top, so each list runs from farthest to nearest.
    while (!results.empty()) {
      found[q].push_back(static_cast<std::uint32_t>(results.top().second));
      results.pop();
    }
  }
  return {std::move(found), static_cast<double>(found.size()) / seconds_since(start)};
}

std::size_t HnswSide::unreachable() const {
  const auto& graph = index_->graph;
  const std::size_t n = graph->cur_element_count;
  std::vector<bool> reached(n, false);
  std::deque<hnswlib::tableint> queue{graph->enterpoint_node_};
  reached[graph->enterpoint_node_] = true;
  std::size_t count = 1;
  while (!queue.empty()) {
    const hnswlib::tableint id = queue.front();
    queue.pop_front();
    hnswlib::linklistsizeint* list = graph->get_linklist0(id);
    // A layer 0 list starts with one header word holding the link count; the neighbours' internal
    // ids follow it.
    const auto* links = reinterpret_cast<const hnswlib::tableint*>(list + 1);
    for (int i = 0; i < graph->getListCount(list); ++i) {
      if (reached[links[i]]) continue;
      reached[links[i]] = true;
      ++count;
      queue.push_back(links[i]);
    }
  }
  return n - count;
}

}  // namespace bench
