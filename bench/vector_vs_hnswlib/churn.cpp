/*
 * Measures how well an index holds up after deletions and additions, compared with one built from
 * scratch on the items that remain. Each scenario builds an index, changes it, builds it again,
 * and keeps a separate collection of what it should now contain. That collection supplies both the
 * exact neighbours and the fresh index, so the two recalls differ only through the history of the
 * index. One scenario removes a random share of the items; the other removes the index's own entry
 * points while new items arrive.
 */
#include "bench/vector_vs_hnswlib/churn.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string_view>

#include "bench/vector_vs_hnswlib/lorpex_side.h"

namespace bench {
namespace {

constexpr std::size_t kEf = 100;

// Recall of a churned index and of a fresh build of the same items, at ef 100.
template <class D>
std::pair<double, double> recalls(const LorpexSide<D>& churned, const Collection& final_items,
                                  const Matrix& queries, const Options& options) {
  // The truth must come from the final items, because a deleted item among the exact neighbours
  // would count as a miss for both indexes.
  const Neighbours truth = brute_force<D>(final_items, queries);
  LorpexSide<D> fresh(final_items);
  fresh.build(options.threads, 7);
  return {recall(churned.search(queries, kEf).first, truth), recall(fresh.search(queries, kEf).first, truth)};
}

// Keeps the order of the items that stay. Ids are then no longer row positions, so callers have to
// go through ids[i].
Collection without(const Collection& items, const std::set<std::uint32_t>& removed) {
  Collection out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!removed.contains(items.ids[i])) out.append(items.ids[i], row(items.data, i));
  }
  return out;
}

template <class D>
void delete_share(const Dataset& set, const char* metric, unsigned percent, const Options& options) {
  const Collection items = Collection::numbered(set.data);
  LorpexSide<D> index(items);
  index.build(options.threads);
  std::vector<std::uint32_t> order = items.ids;
  // The percentage is the seed, so each share gets its own repeatable shuffle; the 95% set is not
  // an extension of the 50% set.
  std::shuffle(order.begin(), order.end(), std::mt19937(percent));
  // The front of the shuffled list is what gets deleted: of 1,000 items at 95 percent, 950 go and
  // 50 stay.
  order.resize(order.size() * percent / 100);
  index.remove(order);
  const double seconds = index.build(options.threads, 101);
  const auto [churned, fresh] = recalls(index, without(items, {order.begin(), order.end()}), set.queries, options);
  std::printf("latent %s delete=%u recall=%.4f fresh_recall=%.4f\n", metric, percent, churned, fresh);
  std::printf("# latent %s delete=%u ef=%zu rebuild_seconds=%.3f unreachable=%zu\n", metric, percent, kEf,
              seconds, index.unreachable());
  std::fflush(stdout);
}

template <class D>
void entry_points_deleted(const Dataset& set, const char* metric, const Options& options) {
  // The first churn_n rows are built; then the entry points go while the other 30% arrive.
  const std::size_t old_count = rows(set.data) * 10 / 13;
  Collection items;
  for (std::size_t i = 0; i < old_count; ++i) items.append(static_cast<std::uint32_t>(i), row(set.data, i));
  LorpexSide<D> index(items);
  index.build(options.threads);
  // Has to be read after the first build and before the removal, since these are the ids to
  // delete.
  const std::vector<std::uint32_t> lost = index.entry_points();
  Collection added;
  // New ids continue from old_count, so they never coincide with a deleted or a surviving id.
  for (std::size_t i = old_count; i < rows(set.data); ++i) added.append(static_cast<std::uint32_t>(i), row(set.data, i));
  index.remove(lost);
  index.add(added);
  index.build(options.threads, 101);
  Collection final_items = without(items, {lost.begin(), lost.end()});
  // The new items go behind the surviving old ones. The loop below depends on this order, as it
  // stops at the first id that is not old.
  for (std::size_t i = 0; i < added.size(); ++i) final_items.append(added.ids[i], row(added.data, i));

  // Old items that a search for their own vector no longer finds.
  Matrix old_rows;
  for (std::size_t i = 0; i < final_items.size() && final_items.ids[i] < old_count; ++i) {
    old_rows.insert(old_rows.end(), row(final_items.data, i).begin(), row(final_items.data, i).end());
  }
  // old_rows is a prefix of final_items, so result i belongs to final_items.ids[i] even though the
  // deletions left gaps in the ids.
  const Neighbours self = index.search(old_rows, 50).first;
  std::size_t lost_self = 0;
  for (std::size_t i = 0; i < self.size(); ++i) lost_self += self[i].empty() || self[i][0] != final_items.ids[i];

  const auto [churned, fresh] = recalls(index, final_items, set.queries, options);
  std::printf("latent %s entry_points_deleted recall=%.4f fresh_recall=%.4f\n", metric, churned, fresh);
  std::printf("# latent %s entry_points_deleted ef=%zu entry_points=%zu old_items_not_finding_themselves=%zu "
              "of %zu unreachable=%zu\n",
              metric, kEf, lost.size(), lost_self, self.size(), index.unreachable());
  std::fflush(stdout);
}

}  // namespace

template <class D>
void run_churn(const Options& options) {
  const char* metric = std::string_view(D::name()) == "cosine" ? "cosine" : "euclidean";
  const Dataset deletes = make_dataset("latent", options.churn_n, options.queries);
  // The three shares use the same data but each builds its own index, so no deletion carries over
  // to the next.
  for (unsigned percent : {50u, 95u, 99u}) delete_share<D>(deletes, metric, percent, options);
  const Dataset growing = make_dataset("latent", options.churn_n * 13 / 10, options.queries);
  entry_points_deleted<D>(growing, metric, options);
}

// The template's body is visible in this source file alone, so other files can link only against
// the distances instantiated here; a further distance needs a line of its own.
template void run_churn<lorpex::Cosine>(const Options&);
template void run_churn<lorpex::Euclidean>(const Options&);

}  // namespace bench
