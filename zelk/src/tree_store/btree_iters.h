#pragma once

// Forward range walks over a tree. The left end is a RangePosition, a leaf
// with the chain of branch levels that still have children to visit; the
// right end is only a stopping point (a leaf and a pair index), compared by
// page id and index, never by key.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/page_tracker.h"
#include "zelk/src/tree_store/types.h"
#include "zelk/src/tree_store/value_guard.h"

namespace zelk {

// Keeps a transaction registered while a handle made from it lives (the
// transactions layer passes its shared LiveTxnGuard).
using TxnKeepAlive = std::shared_ptr<const void>;

// One end of a walk. Leaf: `index` is a pair. Internal: `index` is the next
// child to descend into. A position owns its parent chain; dropping it
// releases every page on it. `depth` counts the descents from the walk's
// first page; next() refuses to go deeper than any sound tree is, so a
// damaged tree whose child is its own ancestor ends the walk with an error.
class RangePosition {
 public:
  enum class Kind : std::uint8_t { Leaf, Internal };

  RangePosition(Kind kind, std::uint32_t index, PageRef page, std::unique_ptr<RangePosition> parent,
                std::uint32_t depth = 0)
      : kind_(kind), index_(index), depth_(depth), page_(std::move(page)), parent_(std::move(parent)) {}

  Kind kind() const { return kind_; }
  std::uint32_t index() const { return index_; }
  const PageRef& page() const { return page_; }
  const RangePosition* parent() const { return parent_.get(); }
  // Moves a leaf position to the leaf's next pair; false at the leaf's end
  // (or for a branch), where next() takes over.
  bool advance_in_leaf();

  // A position at the first entry (leaf) or first child (branch) of a page.
  static StorageResult<RangePosition> at_page_start(PageStore& store, PageId page, ReadHint hint);
  // The next position in forward order, nothing at the end of the tree.
  // Repeated from at_page_start it enters every page once, at index 0.
  static StorageResult<std::optional<RangePosition>> next(RangePosition position, PageStore& store,
                                                          const TreeTypes& types, ReadHint hint);
  // Descends from `page` to the first pair of its subtree.
  static StorageResult<RangePosition> find_first(PageStore& store, const TreeTypes& types, ReadHint hint, PageRef page,
                                                 std::unique_ptr<RangePosition> parent);
  // Descends to the first pair not less than `key` (included), or to the
  // last pair of a leaf whose keys are all smaller (excluded).
  struct Bound;
  static StorageResult<Bound> find_start_by_key(PageStore& store, const TreeTypes& types, ReadHint hint, PageRef page,
                                                std::unique_ptr<RangePosition> parent, Bytes key);

 private:
  Kind kind_;
  std::uint32_t index_;
  std::uint32_t depth_;
  PageRef page_;
  std::unique_ptr<RangePosition> parent_;
};

struct RangePosition::Bound {
  bool included;
  RangePosition position;
};

// Reads a tree page whose checksum is held one level up (or by the tree's
// root): a page that comes from the file must match it, so damage is found
// at its first read. The placeholder of a page not yet finalised, and a page
// already cached, are not checked.
StorageResult<PageRef> read_tree_page(PageStore& store, const TreeTypes& types, ReadHint hint, PageId page,
                                      Checksum expected);

// Descends from `page` along `key` to the leaf that may hold it. `on_branch`
// sees each branch page on the way with the index of the child taken and the
// branch's key count, and may keep the page.
using BranchStep = std::function<void(PageRef branch, std::uint32_t child, std::uint32_t num_keys)>;
StorageResult<PageRef> descend_to_leaf(PageStore& store, const TreeTypes& types, ReadHint hint, const PageRef& page,
                                       Bytes key, const BranchStep& on_branch = nullptr);

// The descent for a reader of committed pages, inside a ReadEpoch::Guard:
// no page on the way is referenced or locked, and the leaf's image stays
// valid until the guard ends.
struct LeafImage {
  const PageBuffer* image;
  PageId id;
  Bytes bytes() const { return {image->data(), image->size()}; }
};
StorageResult<LeafImage> descend_committed(PageStore& store, const TreeTypes& types, const PageRef& top, Bytes key);

// The right end of a walk: the last pair it may yield, when `included`.
struct RangeStop {
  PageId leaf;
  std::uint32_t index = 0;
  bool included = true;
};

// The last pair of the subtree of `page`.
StorageResult<RangeStop> find_last(PageStore& store, const TreeTypes& types, ReadHint hint, PageRef page);
// The right end for an upper bound: the pair equal to the key (included when
// `inclusive`), else the first greater pair (excluded), else the last pair
// (included).
StorageResult<RangeStop> find_end_by_key(PageStore& store, const TreeTypes& types, ReadHint hint, PageRef page, Bytes key,
                                         bool inclusive);

struct RangeEntry {
  ValueGuard key;
  ValueGuard value;
};

// The key and value bytes of one pair inside the walk's current leaf.
struct RangeView {
  Bytes key;
  Bytes value;
  // Both hold only bytes below 0x80, checked with the rest of their leaf.
  bool ascii = false;
};

struct EndBound {
  std::vector<std::uint8_t> key;
  bool inclusive = true;
};

// A forward walk. After an error or the end it keeps reporting the end.
// Leaves must follow each other in key order; a walk that enters a leaf whose
// first key is not above the last one (a damaged tree, such as one with a
// cycle) ends with a corruption error instead of running on.
// The tree must not change through the same transaction while a walk over
// it lives.
class RangeIter {
 public:
  RangeIter() = default;
  RangeIter(std::shared_ptr<PageStore> store, TreeTypes types, ReadHint hint, std::optional<RangePosition> left,
            bool include_left, std::optional<RangeStop> right, TxnKeepAlive keep_alive);

  // The next entry (key and value guards over the same leaf), or nothing at the end.
  StorageResult<std::optional<RangeEntry>> next();
  // The same walk without guards: the views stay valid until the next call
  // and only while the walk lives.
  StorageResult<std::optional<RangeView>> next_view();
  // A walk of a write transaction: damage it meets poisons the transaction.
  void poison_on_failure(std::shared_ptr<TxnFailedFlag> failed) { failed_ = std::move(failed); }

 private:
  bool past_right(const RangePosition& left) const;
  StorageResult<void> step();
  StorageResult<std::optional<RangeView>> fail(StorageFailure failure);
  void check_leaf_ascii();
  void prefetch_next_leaf() const;
  void forget_leaf();
  void note_damage(const StorageFailure& failure);

  std::shared_ptr<PageStore> store_;
  TreeTypes types_;
  ReadHint hint_ = ReadHint::MaybeUncommitted;
  std::optional<RangePosition> left_;
  // The view of left_'s page while left_ is a leaf, opened once per leaf.
  std::optional<LeafView> leaf_;
  // leaf_.offsets_in_order(), found once per leaf.
  bool leaf_in_order_ = false;
  // Entries yielded from leaf_ so far, and, once enough were, the bytes of
  // leaf_ [ascii_from_, ascii_to_) known to be ASCII (an empty span when
  // they are not): a walk that goes on through a leaf checks its data once
  // instead of every key and value (and asks for the next leaf), and a
  // short walk does neither.
  std::uint32_t yielded_in_leaf_ = 0;
  std::uint32_t ascii_from_ = 0;
  std::uint32_t ascii_to_ = 0;
  bool include_left_ = false;
  std::optional<RangeStop> right_;
  std::optional<ValueGuard> last_key_;
  bool done_ = true;
  TxnKeepAlive keep_alive_;
  std::shared_ptr<TxnFailedFlag> failed_;
};

// A walk over the pairs with start <= key (<= or < end), from the first pair
// when `start` is absent, to the last when `end` is absent. An empty tree
// gives a walk that ends at once.
StorageResult<RangeIter> open_range(std::shared_ptr<PageStore> store, const TreeTypes& types,
                                    const std::optional<TreeRoot>& root, ReadHint hint, std::optional<Bytes> start,
                                    std::optional<EndBound> end, TxnKeepAlive keep_alive = nullptr);
StorageResult<RangeIter> open_full_range_iter(std::shared_ptr<PageStore> store, const TreeTypes& types,
                                              const std::optional<TreeRoot>& root, ReadHint hint,
                                              TxnKeepAlive keep_alive = nullptr);

}  // namespace zelk
