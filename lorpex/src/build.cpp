/*
 * Builds or updates the graph of one index within a write transaction. A BuildRun gathers the
 * stored items and update markers, derives what to remove and insert, and takes a view of the
 * stored vectors and links. It then draws levels, settles the entry points, inserts level by level
 * from the top, repairs the stored lists and connects unreached items, all in the in-memory layers
 * of state_. Link lists and metadata are written only after that, because the view points into the
 * stored records.
 */
#include "lorpex/src/build.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "common/try.h"
#include "lorpex/src/bitmap.h"
#include "lorpex/src/build_random.h"
#include "lorpex/src/build_state.h"
#include "lorpex/src/connectivity.h"
#include "lorpex/src/link_update.h"
#include "lorpex/src/log.h"
#include "lorpex/src/metadata.h"
#include "lorpex/src/parallel_insert.h"
#include "lorpex/src/prefix_iter.h"
#include "lorpex/src/relink.h"
#include "lorpex/src/repair.h"
#include "lorpex/src/writer.h"

namespace lorpex {

// Each weight is about 1/16 of the one before, as exp(-2.7725887) is about 1/16. The weights stop
// below 1e-9: level 7 still has about 3.5e-9 and level 8 would have 2.2e-10, so there are eight
// levels, 0 to 7.
std::vector<float> level_weights() {
  std::vector<float> weights{0.9375f};
  for (int i = 1;; ++i) {
    const float w = std::exp(static_cast<float>(i) * -2.7725887f) * 0.9375f;
    if (!(w >= 1e-9f)) break;
    weights.push_back(w);
  }
  return weights;
}

std::size_t draw_level(std::span<const float> weights, const std::function<std::uint32_t()>& random) {
  std::vector<float> cumulative;
  float total = 0.0f;
  for (float w : weights) {
    total += w;
    cumulative.push_back(total);
  }
  // Without the last bound, a point above the remaining ones lands on the last level, and the
  // result stays a valid index.
  cumulative.pop_back();
  // 24 random bits give a uniform f32 in [0, 1); rounding of the product must not reach total.
  float u = static_cast<float>(random() >> 8) * 0x1p-24f * total;
  if (u >= total) u = std::nextafter(total, 0.0f);
  // upper_bound finds the first sum greater than u, so a point equal to a bound belongs to the
  // next level.
  return static_cast<std::size_t>(std::upper_bound(cumulative.begin(), cumulative.end(), u) -
                                  cumulative.begin());
}

// Averages over link records, not items: an item with lists on three layers counts three times.
// The records are read through the transaction, so lists put earlier in the same transaction are
// included.
std::expected<void, IndexError> compute_mean_degree(BuildStats& stats, const Transaction& txn,
                                                    Database db, std::uint16_t index) {
  ASSIGN_OR_RETURN(PrefixIter iter, iter_index_mode_prefix(txn, db, index, NodeMode::Links));
  std::uint64_t sum = 0;
  std::uint64_t count = 0;
  while (true) {
    ASSIGN_OR_RETURN(auto record, iter.next());
    if (!record) break;
    ASSIGN_OR_RETURN(Bitmap links, decode_links_node(record->value));
    sum += links.cardinality();
    ++count;
  }
  // With no records the mean is NaN, which avoids dividing by zero.
  stats.mean_degree = count == 0 ? std::numeric_limits<float>::quiet_NaN()
                                 : static_cast<float>(sum) / static_cast<float>(count);
  return {};
}

namespace {

constexpr std::string_view kWriter = "lorpex::writer";
constexpr std::string_view kHnsw = "lorpex::hnsw";
constexpr std::string_view kParallel = "lorpex::parallel";

// Asks the callback before the 1st, 10,001st, 20,001st ... entry of one loop.
class CancelCheck {
 public:
  // Keeps a reference, so the function must outlive the check.
  explicit CancelCheck(const std::function<bool()>& cancel) : cancel_(cancel) {}
  std::expected<void, IndexError> operator()() {
    // The count advances on each call, whether or not a callback is set. An empty std::function is
    // tested first because calling one throws.
    if (cancellation_due(count_++) && cancel_ && cancel_()) {
      return std::unexpected(IndexError::BuildCancelled{});
    }
    return {};
  }

 private:
  const std::function<bool()>& cancel_;
  std::uint64_t count_ = 0;
};

// Calls `visit` with every record of the prefix walk until it fails or the walk ends.
template <class Iter, class Visit>
std::expected<void, IndexError> for_each_record(std::expected<Iter, IndexError> opened, Visit&& visit) {
  // Taking the result of opening the walk lets callers pass it on unchecked; a failure to open is
  // returned from here.
  ASSIGN_OR_RETURN(Iter iter, std::move(opened));
  while (true) {
    ASSIGN_OR_RETURN(auto record, iter.next());
    if (!record) return {};
    // The visitor also gets the iterator, so that it can delete the record it stands on.
    RETURN_IF_ERROR(visit(iter, *record));
  }
}

using Ok = std::expected<void, IndexError>;

// The general template has no body, so a metric without a specialisation below fails to compile.
// These names go into the build statistics; the stored metadata uses D::name().
template <Distance D>
struct DistanceTypeName;
template <>
struct DistanceTypeName<Cosine> {
  static constexpr std::string_view value = "Cosine";
};
template <>
struct DistanceTypeName<Euclidean> {
  static constexpr std::string_view value = "Euclidean";
};
template <>
struct DistanceTypeName<Manhattan> {
  static constexpr std::string_view value = "Manhattan";
};

// One run of IndexWriter::build: the steps in order, sharing the working sets.
template <Distance D>
class BuildRun {
 public:
  // Holds references to the writer, the transaction and the builder, which must all outlive the
  // run.
  BuildRun(const IndexWriter<D>& writer, WriteTxn& txn, IndexBuilder& builder)
      : writer_(writer), txn_(txn), builder_(builder), db_(writer.database()), index_(writer.index()) {}

  std::expected<void, IndexError> run();

 private:
  std::expected<void, IndexError> collect_items();
  std::expected<void, IndexError> collect_and_delete_markers();
  std::expected<void, IndexError> read_metadata();
  std::expected<void, IndexError> take_frozen_view();
  void resolve_removed_entry_points();
  void resolve_top_level();
  std::expected<void, IndexError> insert_scheduled();
  std::expected<void, IndexError> repair();
  void connect();
  std::expected<void, IndexError> write_links();
  std::expected<void, IndexError> delete_removed_links();
  std::expected<void, IndexError> write_metadata();

  const IndexWriter<D>& writer_;
  WriteTxn& txn_;
  IndexBuilder& builder_;
  Database db_;
  std::uint16_t index_;

  // items_ are the ids stored now and updated_ those that had a marker; to_delete_ and to_insert_
  // split the marked ids by whether the item is still stored. kept_ gathers the entry points while
  // they are being settled.
  Bitmap items_, updated_, to_delete_, to_insert_, kept_;
  // Items of the stored graph whose vector changed since: their stored place is left as a removed
  // item's is, and the insertion gives them a new one.
  Bitmap replaced_;
  std::vector<std::uint32_t> stored_entry_points_;
  // Items to insert with their top levels: the marked items still stored, and the entry points
  // kept from the stored graph.
  std::vector<InsertRecord> schedule_;
  // Highest level drawn in this build; it stays 0 when nothing is inserted.
  std::size_t cur_max_level_ = 0;
  GraphBuildState state_;
  BuildStats stats_;
  // Empty until take_frozen_view fills it, so the steps that dereference it must run later.
  std::optional<FrozenView> view_;
};

template <Distance D>
std::expected<void, IndexError> BuildRun<D>::run() {
  // The metadata stores the dimensions in 32 bits. Checking here refuses larger values before the
  // transaction is changed.
  if (writer_.dimensions() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IndexError::UnsupportedDimensions{writer_.dimensions()});
  }
  log_event(LogLevel::Debug, kWriter, "started retrieving all the items ids...");
  RETURN_IF_ERROR(collect_items());
  log_event(LogLevel::Debug, kWriter, "reset and retrieve the updated items...");
  RETURN_IF_ERROR(collect_and_delete_markers());
  // With items {1, 2, 3} stored and markers on {2, 9}, item 9 is to be deleted and item 2
  // inserted. Unmarked items 1 and 3 are in neither set.
  to_delete_ = updated_ - items_;
  to_insert_ = items_ & updated_;
  RETURN_IF_ERROR(read_metadata());

  state_.level_weights = level_weights();
  state_.cancel = builder_.cancel;
  state_.ef_construction = builder_.ef_construction;
  state_.alpha = builder_.alpha;
  stats_.distance_type = DistanceTypeName<D>::value;
  // Must follow the computation of to_insert_, which decides what goes into replaced_.
  RETURN_IF_ERROR(take_frozen_view());

  // A builder without a generator draws from a fresh entropy-seeded one.
  std::function<std::uint32_t()> fallback;
  if (!builder_.random) fallback = BuildRandom::from_os_entropy();
  // Bound by reference, not copied, so that the draws advance the builder's own generator.
  const std::function<std::uint32_t()>& random = builder_.random ? builder_.random : fallback;
  // One draw per item in ascending id order, so the same ids and the same random sequence give the
  // same levels.
  for (std::uint32_t id : to_insert_) {
    const std::size_t level = draw_level(state_.level_weights, random);
    schedule_.push_back({id, level});
    cur_max_level_ = std::max(cur_max_level_, level);
  }
  // Turning the whole deletion set into text can be costly, so it is done only when the event will
  // be logged.
  if (log_enabled(LogLevel::Info)) {
    const std::string cur = std::to_string(cur_max_level_);
    const std::string removed = to_delete_.toString();
    const LogField fields[] = {{"cur_max_level", cur}, {"to_delete", removed}};
    log_event(LogLevel::Info, kHnsw, "prepare_levels_and_entry_points", fields);
  }
  log_event(LogLevel::Debug, kHnsw, "Resolving entry points in (maybe incremental) build");
  // This may lower max_level and adds the kept entry points to the schedule. resolve_top_level has
  // to come second, as it compares the drawn levels with that height and sorts the complete
  // schedule.
  resolve_removed_entry_points();
  resolve_top_level();

  RETURN_IF_ERROR(insert_scheduled());
  log_event(LogLevel::Debug, kHnsw,
            "Repairing connections to deleted items, and linking old and new graphs");
  RETURN_IF_ERROR(repair());
  connect();
  // From here on LMDB is written, so no vector of the frozen view is read any more (the view
  // still maps the in-memory layer 0 slots back to item ids).
  RETURN_IF_ERROR(write_links());
  RETURN_IF_ERROR(compute_mean_degree(stats_, txn_, db_, index_));
  log_event(LogLevel::Info, kWriter, build_stats_text(stats_));
  RETURN_IF_ERROR(delete_removed_links());
  log_event(LogLevel::Debug, kWriter, "write the metadata...");
  return write_metadata();
}

template <Distance D>
std::expected<void, IndexError> BuildRun<D>::collect_items() {
  CancelCheck check(builder_.cancel);
  return for_each_record(iter_index_mode_prefix(txn_, db_, index_, NodeMode::Item),
                         [&](PrefixIter&, const PrefixRecord& record) -> Ok {
                           RETURN_IF_ERROR(check());
                           items_.add(record.key.item);
                           return {};
                         });
}

// Collects the marked ids and deletes each marker during the same walk. The ids then live only in
// updated_, so a build that fails later has already removed the markers within this transaction.
template <Distance D>
std::expected<void, IndexError> BuildRun<D>::collect_and_delete_markers() {
  CancelCheck check(builder_.cancel);
  return for_each_record(
      iter_index_prefix(txn_, db_, index_, NodeMode::Updated),
      [&](PrefixIterMut& iter, const PrefixRecord& record) -> Ok {
        RETURN_IF_ERROR(check());
        updated_.add(record.key.item);
        ASSIGN_OR_RETURN(bool deleted, iter.delete_current());
        // A marker that was not deleted is logged and does not stop the build; its id is already
        // in updated_.
        if (!deleted) {
          const std::string id = std::to_string(record.key.item);
          const LogField fields[] = {{"item", id}};
          log_event(LogLevel::Error, kWriter, "failed to remove item", fields);
        }
        return {};
      });
}

template <Distance D>
std::expected<void, IndexError> BuildRun<D>::read_metadata() {
  ASSIGN_OR_RETURN(auto metadata, get_index_metadata(txn_, db_, index_));
  // Without metadata the stored entry points stay empty, so the run goes on as for a new graph.
  if (!metadata) return {};
  // Linking new items by another metric than the stored graph's would mix two metrics.
  if (metadata->distance != D::name()) {
    return std::unexpected(IndexError::UnmatchingDistance{std::string(metadata->distance), D::name()});
  }
  stored_entry_points_ = metadata->entry_points();
  state_.max_level = metadata->max_level;
  return {};
}

template <Distance D>
std::expected<void, IndexError> BuildRun<D>::take_frozen_view() {
  // Counts the entries of the whole database, which can hold more than this index, so it is an
  // upper bound for the records walked here.
  ASSIGN_OR_RETURN(DatabaseStat entries, stat(txn_, db_));
  view_.emplace(index_, writer_.dimensions(), entries.entries);

  log_event(LogLevel::Debug, kParallel, "fetching the pointers to the items from lmdb");
  RETURN_IF_ERROR(for_each_record(iter_index_mode_prefix(txn_, db_, index_, NodeMode::Item),
                                  [&](PrefixIter&, const PrefixRecord& record) {
                                    return view_->add_item(record.key.item, record.value);
                                  }));
  // Comes between the two walks: all items are added before it, and the links after it.
  view_->finish_items();
  log_event(LogLevel::Debug, kParallel, "fetching the pointers to the links from lmdb");
  RETURN_IF_ERROR(for_each_record(iter_index_mode_prefix(txn_, db_, index_, NodeMode::Links),
                                  [&](PrefixIter&, const PrefixRecord& record) -> Ok {
                                    view_->add_links(record.key.item, record.key.layer, record.value);
                                    // A marked item that already has a link list was in the graph
                                    // before, so it is being replaced; a new item has no list. An
                                    // item is met once per layer, and adding it again to the set
                                    // changes nothing.
                                    if (to_insert_.contains(record.key.item)) replaced_.add(record.key.item);
                                    return {};
                                  }));
  state_.visited = std::make_unique<VisitedListPool>(view_->item_count());
  return {};
}

// Entry points that survive keep their place at the top level. When none survives, the graph keeps
// its height: the surviving item that reaches highest becomes the entry point, and max_level that
// item's level, so every surviving layer stays reachable from the top.
template <Distance D>
void BuildRun<D>::resolve_removed_entry_points() {
  for (std::uint32_t id : stored_entry_points_) {
    if (!to_delete_.contains(id)) kept_.add(id);
  }
  if (kept_.isEmpty()) {
    std::optional<FrozenView::StoredLinks> highest;
    for (const FrozenView::StoredLinks& entry : view_->link_entries()) {
      // Only items still stored survive; links above max_level belong to no searched layer.
      if (entry.level > state_.max_level || !view_->ordinal(entry.item)) continue;
      // Prefers the higher level and then the smaller id, so the choice does not depend on the
      // order of the entries. If items 5 and 9 both reach level 2 and none goes higher, item 5 is
      // taken and max_level becomes 2.
      if (!highest || entry.level > highest->level || (entry.level == highest->level && entry.item < highest->item)) {
        highest = entry;
      }
    }
    // With no survivor the height falls to 0 and kept_ stays empty, so the entry points come from
    // the newly drawn items alone.
    state_.max_level = highest ? highest->level : 0;
    if (highest) kept_.add(highest->item);
  }
  // Scheduling them at max_level places them in the group of that level, where they are inserted
  // along with any new items.
  for (std::uint32_t id : kept_) schedule_.push_back({id, state_.max_level});
}

template <Distance D>
void BuildRun<D>::resolve_top_level() {
  // Equal levels must stand together, highest first, for the loops here and in insert_scheduled.
  // The stable sort keeps new items in id order and ahead of the entry points of the same level,
  // which were appended later.
  std::stable_sort(schedule_.begin(), schedule_.end(),
                   [](const InsertRecord& a, const InsertRecord& b) { return a.level > b.level; });
  // A new item drawn above the stored top takes over. With max_level 2 and a draw of 3, the former
  // entry points lose that role but stay in the schedule at level 2.
  if (cur_max_level_ > state_.max_level) {
    kept_ = Bitmap();
    state_.entry_points.clear();
    state_.max_level = cur_max_level_;
  }
  // Levels count from 0, so the top level needs max_level + 1 layers.
  add_empty_layers(state_.layers, state_.max_level + 1, *view_);
  // Every scheduled item at the top level becomes an entry point. The schedule is sorted, so the
  // first lower level ends the loop. In a first build where every draw is 0, all items are entry
  // points.
  for (const InsertRecord& r : schedule_) {
    if (r.level != state_.max_level) break;
    kept_.add(r.item);
    add_to_layers(state_.layers, r.item, state_.max_level);
  }
  // Going through the bitmap gives ascending ids without duplicates.
  state_.entry_points = bitmap_ids(kept_);
}

// Walks the sorted schedule twice in groups of equal level. The first pass records the group
// sizes, so the statistics are filled for all levels before any insertion starts; the second
// inserts the groups from the highest level down.
template <Distance D>
std::expected<void, IndexError> BuildRun<D>::insert_scheduled() {
  for (auto group = schedule_.begin(); group != schedule_.end();) {
    auto end = std::find_if(group, schedule_.end(),
                            [&](const InsertRecord& r) { return r.level != group->level; });
    stats_.layer_dist[group->level] = static_cast<std::uint64_t>(end - group);
    group = end;
  }
  // Declared outside the loop so that one count runs on across all groups.
  std::atomic<std::uint64_t> counter{0};
  for (auto group = schedule_.begin(); group != schedule_.end();) {
    auto end = std::find_if(group, schedule_.end(),
                            [&](const InsertRecord& r) { return r.level != group->level; });
    RETURN_IF_ERROR(insert_items<D>(state_, std::span(group, end), *view_, stats_, counter));
    group = end;
  }
  return {};
}

// The stored lists carried into the layers, with links to removed items bridged; then the lists
// that lost neighbours linked again by a search of the repaired graph. A replaced item's stored
// place goes as a removed item's does: links into it now lead to a vector elsewhere, and its own
// stored list is replaced by the one its insertion built.
template <Distance D>
std::expected<void, IndexError> BuildRun<D>::repair() {
  const Bitmap detached = to_delete_ | replaced_;
  std::vector<LinkRecordOrError> records = iter_frozen_links(*view_, state_);
  // Must be worked out before the records are moved into repair_links, which leaves nothing here
  // to inspect.
  const std::vector<InsertRecord> losing = lists_losing_neighbours(records, detached);
  std::atomic<std::uint64_t> counter{0};
  RETURN_IF_ERROR(repair_links<D>(state_, std::move(records), detached, *view_, counter));
  // Set once the repaired lists are in the layers, and before the relinking and connecting steps
  // use the state.
  state_.layers_hold_stored_links = true;
  if (losing.empty()) return {};
  log_event(LogLevel::Debug, kHnsw, "Linking again the items that lost neighbours to deleted items");
  std::atomic<std::uint64_t> relinked{0};
  return relink_items<D>(state_, losing, *view_, stats_, relinked);
}

// Items that remain unreachable are reported as a warning and do not fail the build.
template <Distance D>
void BuildRun<D>::connect() {
  if (const std::size_t left = connect_unreached<D>(state_, *view_, stats_); left != 0) {
    const std::string count = std::to_string(left);
    const LogField fields[] = {{"items", count}};
    log_event(LogLevel::Warn, kHnsw, "items of layer 0 left unreachable from the entry points", fields);
  }
}

template <Distance D>
std::expected<void, IndexError> BuildRun<D>::write_links() {
  CancelCheck check(builder_.cancel);
  // Points at the lists inside the layer instead of copying them, so the layers must not change
  // until they are written.
  std::vector<std::pair<std::uint32_t, const LayerLinks*>> entries;
  for (std::size_t level = 0; level < state_.layers.size(); ++level) {
    entries.clear();
    state_.layers[level]->for_each(
        [&](std::uint32_t item, const LayerLinks& links) { entries.emplace_back(item, &links); });
    // Key order makes the puts sequential appends to the B-tree.
    std::sort(entries.begin(), entries.end());
    for (const auto& [item, links] : entries) {
      RETURN_IF_ERROR(check());
      LinksNode node;
      // Only the ids are stored; the scores end with the build. The set also drops order and
      // duplicates.
      for (const ScoredItem& p : links->links()) node.links.add(p.item);
      RETURN_IF_ERROR(put_node(txn_, db_, NodeKey::links(index_, item, static_cast<std::uint8_t>(level)),
                               Node(std::move(node))));
    }
  }
  return {};
}

// The lists of removed items, and those of replaced items on layers their new place does not reach.
template <Distance D>
std::expected<void, IndexError> BuildRun<D>::delete_removed_links() {
  // When nothing was removed or replaced no stored list can be stale, and the walk over all of
  // them is saved.
  if (to_delete_.isEmpty() && replaced_.isEmpty()) return {};
  auto stale = [&](const NodeKey& key) {
    if (to_delete_.contains(key.item)) return true;
    if (!replaced_.contains(key.item)) return false;
    // If a replaced item had lists up to layer 2 and its new level is 0, those on layers 1 and 2
    // are stale, while the one on layer 0 was overwritten by write_links. Testing the layer count
    // first keeps the index in range.
    return key.layer >= state_.layers.size() || !state_.layers[key.layer]->snapshot(key.item);
  };
  return for_each_record(iter_index_prefix(txn_, db_, index_, NodeMode::Links),
                         [&](PrefixIterMut& iter, const PrefixRecord& record) -> Ok {
                           if (!stale(record.key)) return {};
                           RETURN_IF_ERROR(iter.delete_current());
                           return {};
                         });
}

// Runs last, so that the recorded items, entry points and height describe the lists as they now
// stand in the transaction.
template <Distance D>
std::expected<void, IndexError> BuildRun<D>::write_metadata() {
  const IndexMetadataRecord record{D::name(), static_cast<std::uint32_t>(writer_.dimensions()), items_,
                                   state_.entry_points, static_cast<std::uint8_t>(state_.max_level)};
  RETURN_IF_ERROR(put_index_metadata(txn_, db_, index_, record));
  RETURN_IF_ERROR(put_index_version(txn_, db_, index_, kCurrentVersion));
  return {};
}

}  // namespace

// Each call works on a fresh BuildRun, so no working set carries over to the next build. An error
// is returned without undoing earlier writes; dropping them is left to the holder of the
// transaction.
template <Distance D>
std::expected<void, IndexError> IndexWriter<D>::build(WriteTxn& txn, IndexBuilder& builder) const {
  BuildRun<D> run(*this, txn, builder);
  return run.run();
}

// The body of build is visible only in this file, so each metric needs its own instantiation here
// for other files to link against. A new metric also needs a DistanceTypeName.
template std::expected<void, IndexError> IndexWriter<Cosine>::build(WriteTxn&, IndexBuilder&) const;
template std::expected<void, IndexError> IndexWriter<Euclidean>::build(WriteTxn&, IndexBuilder&) const;
template std::expected<void, IndexError> IndexWriter<Manhattan>::build(WriteTxn&, IndexBuilder&) const;

}  // namespace lorpex
