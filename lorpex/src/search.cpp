/*
 * Answers nearest-neighbour queries on a layered graph by expanding the closest known item first.
 * A query by vector walks down from max_level with one result wanted per layer, and the nearest
 * item found there starts the next layer; a query by stored item skips the descent and starts at
 * that item. Both then share the layer-0 step, which keeps ef results, tops them up to k from
 * items not yet reached, and sorts. One VisitedSet runs through all stages and decides what is
 * still measured, so it must be cleared before layer 0 and kept for the refill.
 */
#include "lorpex/src/search.h"

#include <algorithm>
#include <cfloat>

#include "common/try.h"
#include "lorpex/src/key.h"
#include "lorpex/src/node.h"
#include "lorpex/src/prefix_iter.h"

namespace lorpex {
namespace {

// Up-front reservations stay small whatever ef or k a client asks for; vectors grow on demand.
constexpr std::size_t kReserveCap = 1024;

// ef = 50 over 201 reachable items reserves 50, while a huge ef over a million items reserves
// 1024. The minimum is taken in 64 bits, so the cast cannot cut off a large value.
std::size_t bounded_reserve(std::uint64_t wanted, std::uint64_t reachable) {
  return static_cast<std::size_t>(std::min({wanted, reachable, std::uint64_t{kReserveCap}}));
}

// Top: the smallest distance bit pattern, and among equal ones the larger item id.
bool candidate_below(const ScoredItem& a, const ScoredItem& b) {
  // Non-negative floats keep their numeric order when read as unsigned integers, and a NaN with a
  // clear sign bit lands above infinity. The heap therefore has a consistent order even with NaN,
  // which a plain < on floats would not give.
  auto da = std::bit_cast<std::uint32_t>(a.distance);
  auto db = std::bit_cast<std::uint32_t>(b.distance);
  // The standard heap puts the greatest element in front, so the comparison is reversed: 2.0 is
  // below 1.0, and at equal distance item 3 is below item 8.
  return da != db ? da > db : a.item < b.item;
}

// Items measured but not yet expanded. top() and pop() need a non-empty heap, which the search
// loop checks first.
class CandidateHeap {
 public:
  bool empty() const { return heap_.empty(); }
  const ScoredItem& top() const { return heap_.front(); }
  void push(ScoredItem p) {
    heap_.push_back(p);
    std::push_heap(heap_.begin(), heap_.end(), candidate_below);
  }
  void pop() {
    std::pop_heap(heap_.begin(), heap_.end(), candidate_below);
    heap_.pop_back();
  }

 private:
  std::vector<ScoredItem> heap_;
};

// The results of a layer search: a max-heap in pair order, so its front is the farthest pair.
class ResultHeap {
 public:
  explicit ResultHeap(std::size_t reserve) { heap_.reserve(reserve); }

  std::size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }
  const ScoredItem& max() const { return heap_.front(); }

  void push(ScoredItem p) {
    heap_.push_back(p);
    std::push_heap(heap_.begin(), heap_.end(), pair_less);
  }
  // At `ef` pairs, a pair not above the maximum takes its place; otherwise the pair is added.
  // REQUIRES: ef > 0.
  void admit(ScoredItem p, std::uint64_t ef) {
    if (heap_.size() != ef) return push(p);
    // With {1.0, 8} as the maximum, {1.0, 3} replaces it and {1.0, 9} is dropped.
    if (pair_less(max(), p)) return;
    // pop_heap moves the maximum to the back, where the new pair overwrites it, so the size stays
    // at ef and nothing is allocated.
    std::pop_heap(heap_.begin(), heap_.end(), pair_less);
    heap_.back() = p;
    std::push_heap(heap_.begin(), heap_.end(), pair_less);
  }
  // Hands the pairs over in heap order, not sorted; callers choose or sort afterwards.
  std::vector<ScoredItem> take() && { return std::move(heap_); }

 private:
  std::vector<ScoredItem> heap_;
};

// REQUIRES: pairs is not empty, since the iterator is dereferenced unchecked.
ScoredItem nearest(const std::vector<ScoredItem>& pairs) {
  return *std::min_element(pairs.begin(), pairs.end(), pair_less);
}

std::vector<SearchResult> collect_nearest(std::size_t n, std::vector<ScoredItem> pairs) {
  std::size_t count = std::min(n, pairs.size());
  // Only the first `count` places are sorted; clamping n to the number of pairs keeps the middle
  // iterator in range for a huge k.
  std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(count), pairs.end(), pair_less);
  std::vector<SearchResult> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back({pairs[i].item, pairs[i].distance});
  return out;
}

// Tops the results up to k from the items the graph search did not reach, in ascending id order.
template <Distance D>
std::expected<void, IndexError> refill(const IndexReader<D>& reader, const Transaction& txn,
                                       const ItemNode& query, std::size_t k, const Bitmap* filter,
                                       VisitedSet& visited, std::vector<ScoredItem>& results) {
  ASSIGN_OR_RETURN(PrefixIter items, iter_index_mode_prefix(txn, reader.database, reader.index, NodeMode::Item));
  while (results.size() < k) {
    ASSIGN_OR_RETURN(auto record, items.next());
    if (!record) break;
    std::uint32_t id = record->key.item;
    if (visited.contains(id)) continue;
    // The unreached item becomes a start point, so the items linked to it are found along with it.
    // The loop condition keeps ef at 1 or more: with k = 10 and one result so far, 9 are wanted.
    LayerSearch context{std::span(&id, 1), 0, k - results.size(), filter};
    ASSIGN_OR_RETURN(auto found, reader.search_layer(context, query, txn, visited));
    results.insert(results.end(), found.begin(), found.end());
  }
  return {};
}

// The layer-0 search from the start points, the refill walk and the collection.
template <Distance D>
std::expected<std::vector<SearchResult>, IndexError> search_layer_zero(
    const IndexReader<D>& reader, const Transaction& txn, const ItemNode& query,
    std::span<const std::uint32_t> start, std::size_t k, std::uint64_t ef, const Bitmap* filter,
    VisitedSet& visited) {
  ASSIGN_OR_RETURN(auto results, reader.search_layer(LayerSearch{start, 0, ef, filter}, query, txn, visited));
  // The refill needs the set just filled by the search, or it would add the same items twice.
  if (results.size() < k) RETURN_IF_ERROR(refill(reader, txn, query, k, filter, visited, results));
  return collect_nearest(k, std::move(results));
}

}  // namespace

// Start points are measured even if already visited; a neighbour is measured only on its first
// visit. A failed read of an item or a list ends the search with that error.
template <Distance D>
std::expected<std::vector<ScoredItem>, IndexError> IndexReader<D>::search_layer(
    const LayerSearch& context, const ItemNode& query, const Transaction& txn,
    VisitedSet& visited) const {
  // No room for a result: nothing to find, and no heap to compare with.
  if (context.ef == 0) return std::vector<ScoredItem>{};
  CandidateHeap candidates;
  ResultHeap results(bounded_reserve(context.ef, items.cardinality() + context.entry_points.size()));
  auto admissible = [&](std::uint32_t id) { return context.filter == nullptr || context.filter->contains(id); };
  for (std::uint32_t e : context.entry_points) {
    ASSIGN_OR_RETURN(ItemNode item, stored_item(txn, e));
    ScoredItem pair{D::distance(query, item), e};
    candidates.push(pair);
    visited.insert(e);
    // An item the filter rejects is still a candidate, so the search can pass through it. Start
    // points enter without the ef limit, so the results may outnumber ef.
    if (admissible(e)) results.push(pair);
  }
  std::vector<std::uint32_t> neighbours;
  std::vector<std::uint32_t> fresh;
  while (!candidates.empty()) {
    ScoredItem c = candidates.top();
    float f = results.empty() ? FLT_MAX : results.max().distance;
    // Stops even with fewer than ef results, which can happen when a filter keeps near items out
    // of them. A NaN distance compares false and does not stop the loop.
    if (c.distance > f) break;
    candidates.pop();
    RETURN_IF_ERROR(stored_links(txn, c.item, context.layer, neighbours));
    // Mark the unvisited neighbours first, so that their values load while earlier ones are
    // measured; they are read and admitted in list order as before.
    fresh.clear();
    for (std::uint32_t n : neighbours) {
      if (visited.insert(n)) fresh.push_back(n);
    }
    prefetch_items(fresh);
    for (std::uint32_t n : fresh) {
      ASSIGN_OR_RETURN(ItemNode item, stored_item(txn, n));
      float d = D::distance(query, item);
      // f dates from before this list, so admit decides again: with ef = 1 and f = 4, neighbours
      // at 3 and 3.5 both become candidates, but only the one at 3 stays a result.
      if (!(f > d || results.size() < context.ef)) continue;
      candidates.push({d, n});
      if (admissible(n)) results.admit({d, n}, context.ef);
    }
  }
  return std::move(results).take();
}

template <Distance D>
std::expected<std::vector<SearchResult>, IndexError> search_reader(const IndexReader<D>& reader,
                                                                   const Transaction& txn,
                                                                   std::span<const float> query,
                                                                   std::size_t k,
                                                                   std::size_t ef_search) {
  if (query.size() != reader.dimensions) {
    return std::unexpected(IndexError::InvalidVecDimension{reader.dimensions, query.size()});
  }
  if (k == 0) return std::vector<SearchResult>{};
  // With ef_search = 50 and k = 100, ef becomes 100; a smaller heap could not hold k results.
  std::uint64_t ef = std::max<std::uint64_t>(ef_search, k);
  Bytes bytes = float_bytes(query);
  ItemNode q{D::header(bytes), bytes};
  VisitedSet visited = reader.new_visited_set();
  std::vector<std::uint32_t> start = reader.entry_points;
  // The loop ends at level 1, so the unsigned counter never wraps, and a max_level of 0 skips the
  // descent.
  for (std::size_t level = reader.max_level; level >= 1; --level) {
    LayerSearch context{start, static_cast<std::uint8_t>(level), 1, nullptr};
    ASSIGN_OR_RETURN(auto found, reader.search_layer(context, q, txn, visited));
    if (found.empty()) {
      return std::unexpected(
          DecodeError{"No neighbor was found: the graph has layers above 0 but no entry point"});
    }
    start = {nearest(found).item};
  }
  // Items marked on upper layers would otherwise be skipped by both the layer-0 search and the
  // refill, and be lost from the results.
  visited.clear();
  return search_layer_zero(reader, txn, q, start, k, ef, nullptr, visited);
}

template <Distance D>
std::expected<std::optional<std::vector<SearchResult>>, IndexError> search_by_item(
    const IndexReader<D>& reader, const Transaction& txn, std::uint32_t item, std::size_t k,
    std::size_t ef_search) {
  ASSIGN_OR_RETURN(auto vector, reader.item_vector(txn, item));
  // Checked before k, so a missing item gives none even for k = 0, while a stored one gives an
  // empty list.
  if (!vector) return std::nullopt;
  if (k == 0) return std::vector<SearchResult>{};
  std::uint64_t ef = std::max<std::uint64_t>(ef_search, k);
  Bytes bytes = float_bytes(*vector);
  ItemNode q{D::header(bytes), bytes};
  Bitmap filter = reader.items;
  // The item stays the start point but cannot be a result, so it takes none of the k places.
  filter.remove(item);
  VisitedSet visited = reader.new_visited_set();
  return search_layer_zero(reader, txn, q, std::span(&item, 1), k, ef, &filter, visited);
}

// The template bodies are visible only in this source file, so each distance that other files
// search with must be instantiated here.
#define LORPEX_INSTANTIATE_SEARCH(D)                                                                \
  template std::expected<std::vector<ScoredItem>, IndexError> IndexReader<D>::search_layer(        \
      const LayerSearch&, const ItemNode&, const Transaction&, VisitedSet&) const;                 \
  template std::expected<std::vector<SearchResult>, IndexError> search_reader(                     \
      const IndexReader<D>&, const Transaction&, std::span<const float>, std::size_t, std::size_t); \
  template std::expected<std::optional<std::vector<SearchResult>>, IndexError> search_by_item(     \
      const IndexReader<D>&, const Transaction&, std::uint32_t, std::size_t, std::size_t);

LORPEX_INSTANTIATE_SEARCH(Cosine)
LORPEX_INSTANTIATE_SEARCH(Euclidean)
LORPEX_INSTANTIATE_SEARCH(Manhattan)

}  // namespace lorpex
