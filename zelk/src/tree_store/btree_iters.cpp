/*
 * Walks the pairs of a tree in key order and descends along a key to a single leaf. open_range
 * reads the root, makes one descent for each end of the range and hands both results to a
 * RangeIter. Each next_view call moves the left position on through leaves and its parent chain,
 * and next wraps the views in guards that share the page. A child page is read through its branch,
 * whose stored checksum is compared when the child comes from the file. Descents on one thread
 * share a per-depth table of search areas, used to load the next page early.
 */
#include "zelk/src/tree_store/btree_iters.h"

#include <algorithm>
#include <array>

#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/page_store/xxh3.h"

namespace zelk {

namespace {

// A page that comes from the file must have the checksum held one level up;
// the placeholder of a page not yet finalised checks nothing.
StorageResult<void> check_checksum(std::span<const std::uint8_t> bytes, PageId page, Checksum expected,
                                   const TreeTypes& types) {
  if (expected == kPlaceholderChecksum) return {};
  // The hash covers only the used bytes, so whatever lies behind them in the page has no effect.
  // The length is computed from bytes not yet verified, so it can fail too, and then nothing is
  // hashed.
  ASSIGN_OR_RETURN(const std::uint32_t used, checked_used_length(bytes, page, types));
  if (xxh3_128(bytes.first(used)) == expected) return {};
  return std::unexpected(page_corrupted(bytes[0] == kLeafPage, page, "Checksum differs from the one its parent holds"));
}

class ExpectedChecksum final : public PageCheck {
 public:
  ExpectedChecksum(PageId page, Checksum expected, const TreeTypes& types)
      : page_(page), expected_(expected), types_(types) {}
  StorageResult<void> check(std::span<const std::uint8_t> bytes) const override {
    return check_checksum(bytes, page_, expected_, types_);
  }

 private:
  PageId page_;
  Checksum expected_;
  const TreeTypes& types_;
};

// The checksum that a branch holds for its child i, read only when the child
// comes from the file: a cached child needs no check, and its descent then
// spares the load.
class ChildChecksum final : public PageCheck {
 public:
  ChildChecksum(PageId page, Bytes branch, std::uint32_t i, const TreeTypes& types)
      : page_(page), branch_(branch), i_(i), types_(types) {}
  StorageResult<void> check(std::span<const std::uint8_t> bytes) const override {
    return check_checksum(bytes, page_, le::u128(branch_, branch_checksum_at(i_)), types_);
  }

 private:
  PageId page_;
  // Borrowed from the parent's page, which must stay readable until the read returns, since
  // check() fetches the checksum from it.
  Bytes branch_;
  std::uint32_t i_;
  const TreeTypes& types_;
};

// Child i of a branch whose child arrays lie inside the page.
StorageResult<PageRef> read_child(PageStore& store, const TreeTypes& types, ReadHint hint, Bytes branch,
                                  std::uint32_t n, std::uint32_t i) {
  // Where the child array lies depends on n, so a wrong n would read other bytes as a page number.
  // Neither n nor i is tested here: read_branch_child tests them first, and descend_to_leaf takes
  // both from an opened BranchView.
  const PageId child = PageId::from_packed(le::u64(branch, branch_child_at(n, i)));
  const ChildChecksum check(child, branch, i, types);
  return store.read_page(child, hint, &check);
}

// Child i of a branch, checked against the page; keys are not needed.
StorageResult<PageRef> read_branch_child(PageStore& store, const TreeTypes& types, ReadHint hint, const PageRef& page,
                                         std::uint32_t i) {
  const std::uint64_t n = le::u16(page.bytes(), 2);
  // A branch with n keys has n + 1 children, so i == n is valid: with n = 3, children 0 to 3 pass
  // and 4 is refused. find_first relies on the refusal of a branch without keys.
  if (n == 0 || branch_children_end(n) > page.size() || i > n) {
    return std::unexpected(page_corrupted(false, page.page_id(), "Child " + std::to_string(i) + " lies outside the page"));
  }
  return read_child(store, types, hint, page.bytes(), static_cast<std::uint32_t>(n), i);
}

std::uint32_t count_of(const PageRef& page) { return le::u16(page.bytes(), 2); }

StorageResult<std::uint32_t> leaf_count(const PageRef& page) {
  const std::uint32_t n = count_of(page);
  // find_last subtracts one from the result, and a zero count would wrap round to the largest
  // 32-bit value.
  if (n == 0) return std::unexpected(page_corrupted(true, page.page_id(), "Number of pairs is zero"));
  return n;
}

// Where the search of a node page reads: a leaf's offsets and keys at its
// head, a branch's key offsets and keys behind its child arrays. Pages at
// one depth of a tree are alike, so each descent remembers, per depth, the
// area of the page it met there, and the next one asks for that area to be
// loaded before the page's header has arrived: the search's dependent loads
// would otherwise each wait on memory in turn.
struct SearchArea {
  // The defaults cover the head of a page, which suits a leaf, and also serve a depth that no
  // descent on this thread has reached yet.
  std::uint16_t from = 0;
  std::uint16_t to = 1024;
};
constexpr std::size_t kHintedDepths = 8;
constexpr std::uint64_t kMaxPrefetch = 2048;
// One table per thread needs no locking. Trees read by the same thread share it, so an entry may
// describe a page of another tree; no key or child is ever taken from it.
thread_local std::array<SearchArea, kHintedDepths> search_area_at_depth;

void prefetch_search_area(const PageRef& page, std::size_t depth) {
  if (depth >= kHintedDepths) return;
  const Bytes bytes = page.bytes();
  const SearchArea area = search_area_at_depth[depth];
  // The remembered area may come from a larger page, so it is cut to this one. With the defaults
  // and a 4096-byte page the loop asks for 16 lines, at 0, 64 and so on up to 960.
  const std::uint64_t end = std::min<std::uint64_t>(bytes.size(), area.to);
  for (std::uint64_t at = area.from; at < end; at += 64) __builtin_prefetch(bytes.data() + at);
}

// Descents call this before BranchView::open has checked the page, so each bound is tested here
// before the read that needs it. A leaf, or a branch that fails the tests, puts the default area
// back.
void remember_search_area(Bytes page, std::size_t depth) {
  if (depth >= kHintedDepths || page.size() < 4) return;
  const std::uint64_t n = le::u16(page, 2);
  SearchArea area;
  if (page[0] == kBranchPage && n != 0 && branch_key_end_at(n, n) <= page.size()) {
    const std::uint64_t from = branch_children_end(n);
    // If the child arrays end at 600 and the last key at 5000, the area becomes 600 to 2648, cut
    // by kMaxPrefetch. The cap at 0xFFFF keeps both bounds within their 16-bit fields.
    const std::uint64_t keys_end = le::u32(page, branch_key_end_at(n, n - 1));
    area.from = static_cast<std::uint16_t>(std::min<std::uint64_t>(from, 0xFFFF));
    area.to = static_cast<std::uint16_t>(std::min<std::uint64_t>({keys_end, from + kMaxPrefetch, 0xFFFF}));
  }
  search_area_at_depth[depth] = area;
}

}  // namespace

StorageResult<PageRef> read_tree_page(PageStore& store, const TreeTypes& types, ReadHint hint, PageId page,
                                      Checksum expected) {
  if (expected == kPlaceholderChecksum) return store.read_page(page, hint);
  const ExpectedChecksum check(page, expected, types);
  return store.read_page(page, hint, &check);
}

// The page is read without a checksum, as no parent is at hand to supply one. The position has no
// parent either, so next() repeated from here covers the subtree of this page and then ends.
StorageResult<RangePosition> RangePosition::at_page_start(PageStore& store, PageId page, ReadHint hint) {
  ASSIGN_OR_RETURN(PageRef ref, store.read_page(page, hint));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(ref.bytes(), page));
  return RangePosition(type == kLeafPage ? Kind::Leaf : Kind::Internal, 0, std::move(ref), nullptr);
}

bool RangePosition::advance_in_leaf() {
  if (kind_ != Kind::Leaf || index_ + 1 >= count_of(page_)) return false;
  ++index_;
  return true;
}

// Moves by one position, not by one pair: a branch is returned as a position of its own before its
// children are entered, so a caller that wants pairs must repeat the call until it gets a leaf.
StorageResult<std::optional<RangePosition>> RangePosition::next(RangePosition position, PageStore& store,
                                                                const TreeTypes& types, ReadHint hint) {
  if (position.kind_ == Kind::Leaf) {
    if (position.index_ + 1 < count_of(position.page_)) {
      ++position.index_;
      return std::optional<RangePosition>(std::move(position));
    }
    if (!position.parent_) return std::optional<RangePosition>();
    // The parent's index was moved on when the walk descended from it, so it already names the
    // next child to enter.
    return std::optional<RangePosition>(std::move(*position.parent_));
  }
  const std::uint32_t c = position.index_;
  const std::uint32_t n = count_of(position.page_);
  // Depth derives from the branch itself, not from a count of steps, so it falls back when the
  // walk returns to a higher level.
  const std::uint32_t depth = position.depth_ + 1;
  if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep(position.page_.page_id()));
  ASSIGN_OR_RETURN(PageRef child, read_branch_child(store, types, hint, position.page_, c));
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(child.bytes(), child.page_id()));
  std::unique_ptr<RangePosition> parent;
  // The branch stays on the chain only while it has another child. With n = 2, entering child 0
  // keeps it with index 1; entering child 2 drops it and links the new position to the branch's
  // own parent, so the end of that leaf leads straight to a level with children left.
  if (c < n) {
    position.index_ = c + 1;
    parent = std::make_unique<RangePosition>(std::move(position));
  } else {
    parent = std::move(position.parent_);
  }
  return std::optional<RangePosition>(
      RangePosition(type == kLeafPage ? Kind::Leaf : Kind::Internal, 0, std::move(child), std::move(parent), depth));
}

StorageResult<RangePosition> RangePosition::find_first(PageStore& store, const TreeTypes& types, ReadHint hint,
                                                       PageRef page, std::unique_ptr<RangePosition> parent) {
  for (std::size_t depth = 0;; ++depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep(page.page_id()));
    ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
    const auto level = static_cast<std::uint32_t>(depth);
    if (type == kLeafPage) return RangePosition(Kind::Leaf, 0, std::move(page), std::move(parent), level);
    ASSIGN_OR_RETURN(PageRef child, read_branch_child(store, types, hint, page, 0));
    // Child 1 exists because read_branch_child refuses a branch without keys, so each level passed
    // stays on the chain. The child has to be read first, as this line gives the page away.
    parent = std::make_unique<RangePosition>(Kind::Internal, 1, std::move(page), std::move(parent), level);
    page = std::move(child);
  }
}

StorageResult<PageRef> descend_to_leaf(PageStore& store, const TreeTypes& types, ReadHint hint, const PageRef& top,
                                       Bytes key, const BranchStep& on_branch) {
  // The pages below `top`; the top page itself is only borrowed.
  std::optional<PageRef> below;
  for (std::size_t depth = 0;; ++depth) {
    const PageRef& page = below ? *below : top;
    if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep(page.page_id()));
    ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
    remember_search_area(page.bytes(), depth);
    if (type == kLeafPage) return below ? std::move(*below) : top;
    ASSIGN_OR_RETURN(BranchView branch, BranchView::open(page.bytes(), page.page_id(), types));
    ASSIGN_OR_RETURN(const BranchView::Child child, branch.child_for_key(key));
    // Must come before on_branch may take the branch page, because the child's page number and
    // checksum are read from that page's bytes.
    ASSIGN_OR_RETURN(PageRef child_page, read_child(store, types, hint, page.bytes(), branch.num_keys(), child.index));
    // Uses the area that an earlier descent met one level down; the next round replaces it with
    // this child's own.
    prefetch_search_area(child_page, depth + 1);
    // A page below the top is moved to the callback, while the top is copied because the caller
    // keeps it. After this `page` may refer to an emptied reference, so it must not be used again
    // in this round.
    if (on_branch) on_branch(below ? std::move(*below) : top, child.index, branch.num_keys());
    below = std::move(child_page);
  }
}

// Takes the same path as descend_to_leaf but holds only a bare pointer to each image. The branch's
// bytes are still needed while its child is read, so they too depend on the caller's epoch guard.
StorageResult<LeafImage> descend_committed(PageStore& store, const TreeTypes& types, const PageRef& top, Bytes key) {
  LeafImage at{&top.image(), top.page_id()};
  for (std::size_t depth = 0;; ++depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep(at.id));
    const Bytes page = at.bytes();
    ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page, at.id));
    remember_search_area(page, depth);
    if (type == kLeafPage) return at;
    ASSIGN_OR_RETURN(BranchView branch, BranchView::open(page, at.id, types));
    ASSIGN_OR_RETURN(const BranchView::Child child, branch.child_for_key(key));
    const ChildChecksum check(child.page, page, child.index, types);
    // A depth beyond the table passes the empty area 0 to 0 instead of indexing past its end.
    const SearchArea area = depth + 1 < kHintedDepths ? search_area_at_depth[depth + 1] : SearchArea{0, 0};
    ASSIGN_OR_RETURN(at.image, store.read_committed_page(child.page, &check, {area.from, area.to}));
    at.id = child.page;
  }
}

StorageResult<RangePosition::Bound> RangePosition::find_start_by_key(PageStore& store, const TreeTypes& types,
                                                                     ReadHint hint, PageRef page,
                                                                     std::unique_ptr<RangePosition> parent, Bytes key) {
  // A branch level with children left after the one taken stays on the chain.
  std::uint32_t depth = 0;
  // Runs once per branch from the top down, so each new link points to the level above it. A
  // branch whose last child was taken is left off, just as in next().
  auto keep_level = [&](PageRef branch, std::uint32_t child, std::uint32_t num_keys) {
    if (child < num_keys) {
      parent = std::make_unique<RangePosition>(Kind::Internal, child + 1, std::move(branch), std::move(parent), depth);
    }
    // Dropped levels count as well, so the leaf gets its true number of descents and next() can go
    // on checking the depth limit.
    ++depth;
  };
  ASSIGN_OR_RETURN(PageRef leaf_page, descend_to_leaf(store, types, hint, page, key, keep_level));
  ASSIGN_OR_RETURN(LeafView leaf, LeafView::open(leaf_page.bytes(), leaf_page.page_id(), types));
  ASSIGN_OR_RETURN(const LeafView::Search search, leaf.search(key));
  const bool included = search.index < leaf.num_pairs();
  // In a leaf with keys 10, 20 and 30, key 25 gives index 2, included. Key 35 gives search index
  // 3, which no pair has, so the position becomes 2, excluded, and the first advance leaves this
  // leaf.
  const std::uint32_t at = included ? search.index : leaf.num_pairs() - 1;
  return Bound{included, RangePosition(Kind::Leaf, at, std::move(leaf_page), std::move(parent), depth)};
}

StorageResult<RangeStop> find_last(PageStore& store, const TreeTypes& types, ReadHint hint, PageRef page) {
  for (std::size_t depth = 0;; ++depth) {
    if (depth > kMaxTreeDepth) return std::unexpected(tree_too_deep(page.page_id()));
    ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page.bytes(), page.page_id()));
    if (type == kLeafPage) {
      ASSIGN_OR_RETURN(const std::uint32_t n, leaf_count(page));
      return RangeStop{page.page_id(), n - 1, true};
    }
    // A branch has one child more than it has keys, so its key count is the index of its rightmost
    // child.
    ASSIGN_OR_RETURN(page, read_branch_child(store, types, hint, page, count_of(page)));
  }
}

StorageResult<RangeStop> find_end_by_key(PageStore& store, const TreeTypes& types, ReadHint hint, PageRef page, Bytes key,
                                         bool inclusive) {
  ASSIGN_OR_RETURN(PageRef leaf_page, descend_to_leaf(store, types, hint, page, key));
  ASSIGN_OR_RETURN(LeafView leaf, LeafView::open(leaf_page.bytes(), leaf_page.page_id(), types));
  ASSIGN_OR_RETURN(const LeafView::Search search, leaf.search(key));
  const std::uint32_t n = leaf.num_pairs();
  // With keys 10, 20 and 30, bound 20 gives index 1, included only if `inclusive` is set. Bound 25
  // gives index 2, excluded, and bound 35 gives index 2, included.
  const bool past_all = search.index == n;
  const bool included = past_all || (inclusive && search.found);
  return RangeStop{leaf_page.page_id(), past_all ? n - 1 : search.index, included};
}

// done_ must look at left_ and not at the parameter, which has been moved from by then. This works
// because left_ is declared before done_.
RangeIter::RangeIter(std::shared_ptr<PageStore> store, TreeTypes types, ReadHint hint, std::optional<RangePosition> left,
                     bool include_left, std::optional<RangeStop> right, TxnKeepAlive keep_alive)
    : store_(std::move(store)),
      types_(types),
      hint_(hint),
      left_(std::move(left)),
      include_left_(include_left),
      right_(right),
      done_(!left_.has_value()),
      keep_alive_(std::move(keep_alive)) {}

bool RangeIter::past_right(const RangePosition& left) const {
  if (!right_ || left.kind() != RangePosition::Kind::Leaf || !(left.page().page_id() == right_->leaf)) return false;
  return left.index() > right_->index || (left.index() == right_->index && !right_->included);
}

// A walk that goes on through a leaf most likely goes on to the next one:
// its image, when cached, is asked for while this leaf's entries are read.
void RangeIter::prefetch_next_leaf() const {
  // This is the nearest level with children left. If it is not directly above the leaf, the page
  // asked for is a branch on the way to the next leaf.
  const RangePosition* up = left_->parent();
  if (up == nullptr) return;
  const Bytes branch = up->page().bytes();
  const std::uint64_t n = le::u16(branch, 2);
  // A branch that fails these tests is passed over quietly, since this is only a hint; step()
  // reports it when it reads the child.
  if (n == 0 || up->index() > n || branch_children_end(n) > branch.size()) return;
  store_->prefetch(PageId::from_packed(le::u64(branch, branch_child_at(n, up->index()))));
}

// Must run before left_ gives up its page, because leaf_ is a view into that page. last_key_ is
// kept, as the next leaf's first key is compared with it.
void RangeIter::forget_leaf() {
  leaf_.reset();
  leaf_in_order_ = false;
  yielded_in_leaf_ = 0;
  ascii_from_ = ascii_to_ = 0;
}

// The leaf's key and value data lie from its key-data start to the end of
// its last value; offsets outside that span are checked entry by entry.
void RangeIter::check_leaf_ascii() {
  const auto end = leaf_->total_length();
  const std::uint32_t start = leaf_->key_data_start();
  // The span then stays empty, which only means that entries are not marked as ASCII; the walk
  // goes on.
  if (!end || *end < start) return;
  if (all_ascii(left_->page().bytes().subspan(start, *end - start))) {
    ascii_from_ = start;
    ascii_to_ = *end;
  }
}

// left_ is emptied before the move, so after a failure it holds no position, and done_ keeps
// next_view from using it. At the end of the tree left_ is also empty, without an error, and
// next_view sets done_ itself.
StorageResult<void> RangeIter::step() {
  forget_leaf();
  RangePosition position = std::move(*left_);
  left_.reset();
  auto next = RangePosition::next(std::move(position), *store_, types_, hint_);
  if (!next) {
    done_ = true;
    note_damage(next.error());
    return std::unexpected(std::move(next).error());
  }
  left_ = std::move(*next);
  return {};
}

void RangeIter::note_damage(const StorageFailure& failure) {
  // Only corruption poisons the transaction; another failure ends the walk without doing so.
  // failed_ is null for a walk that was never given a flag.
  if (failed_ && failure.is<StorageFailure::Corrupted>()) failed_->set(failure);
}

StorageResult<std::optional<RangeView>> RangeIter::fail(StorageFailure failure) {
  done_ = true;
  note_damage(failure);
  return std::unexpected(std::move(failure));
}

StorageResult<std::optional<RangeView>> RangeIter::next_view() {
  while (!done_) {
    // The starting pair is yielded without advancing first, and clearing the flag makes later
    // calls advance.
    if (include_left_) {
      include_left_ = false;
    } else if (!left_->advance_in_leaf()) {
      RETURN_IF_ERROR(step());
    }
    while (left_ && left_->kind() == RangePosition::Kind::Internal) RETURN_IF_ERROR(step());
    if (!left_ || past_right(*left_)) break;
    const PageRef& page = left_->page();
    if (!leaf_) {
      auto leaf = LeafView::open(page.bytes(), page.page_id(), types_);
      if (!leaf) return fail(std::move(leaf).error());
      leaf_ = *leaf;
      // Testing the order once per leaf lets the entries below use the lookup that has no failure
      // case.
      leaf_in_order_ = leaf_->offsets_in_order();
    }
    const std::uint32_t index = left_->index();
    // find_first and next() set index 0 in a leaf without reading its count, so an index without a
    // pair is skipped here.
    if (index >= leaf_->num_pairs()) continue;
    std::optional<EntryOffsets> o;
    if (leaf_in_order_) {
      o = leaf_->entry_offsets_in_order(index);
    } else if (o = leaf_->entry_offsets(index); !o) {
      return fail(leaf_->bad_entry(index));
    }
    constexpr std::uint32_t kCheckedOneByOne = 2;
    // The equality makes this run once per leaf, at the third entry taken from it: a walk that
    // enters at index 5 does it at index 7. The two entries before that meet an empty span.
    if (++yielded_in_leaf_ == kCheckedOneByOne + 1) {
      check_leaf_ascii();
      prefetch_next_leaf();
    }
    // False means not known, rather than not ASCII: key and value must both lie wholly inside the
    // span already checked.
    const bool ascii = ascii_from_ <= o->key_start && o->key_end <= ascii_to_ && ascii_from_ <= o->value_start &&
                       o->value_end <= ascii_to_;
    const RangeView view{page.bytes().subspan(o->key_start, o->key_end - o->key_start),
                         page.bytes().subspan(o->value_start, o->value_end - o->value_start), ascii};
    // Keys within a leaf are ordered by its layout; a walk that enters a leaf
    // checks its first key against the last key of the leaf before.
    if (index == 0 && last_key_ && types_.compare(view.key, last_key_->value()) <= 0) {
      return fail(leaf_->corrupted("Keys out of order in a range walk"));
    }
    // Saved once per leaf. The guard shares the page, so the key stays readable after left_ has
    // moved to another leaf.
    if (index + 1 == leaf_->num_pairs()) {
      last_key_.emplace(NodePage(NodePage::Shared{page}), o->key_start, o->key_end - o->key_start);
    }
    return std::optional<RangeView>(view);
  }
  done_ = true;
  return std::optional<RangeView>();
}

StorageResult<std::optional<RangeEntry>> RangeIter::next() {
  ASSIGN_OR_RETURN(const std::optional<RangeView> view, next_view());
  if (!view) return std::optional<RangeEntry>();
  const PageRef& page = left_->page();
  // Turns a view back into a place in the page: a part that starts 40 bytes in and is 8 long
  // becomes offset 40, length 8. This needs left_ to be still on the leaf the view came from. Each
  // guard holds its own share of the page, so an entry outlives later steps of the walk.
  auto guard = [&page](Bytes part) {
    return ValueGuard(NodePage(NodePage::Shared{page}), static_cast<std::size_t>(part.data() - page.bytes().data()),
                      part.size());
  };
  return std::optional<RangeEntry>(RangeEntry{guard(view->key), guard(view->value)});
}

StorageResult<RangeIter> open_range(std::shared_ptr<PageStore> store, const TreeTypes& types,
                                    const std::optional<TreeRoot>& root, ReadHint hint, std::optional<Bytes> start,
                                    std::optional<EndBound> end, TxnKeepAlive keep_alive) {
  if (!root) return RangeIter(std::move(store), types, hint, std::nullopt, false, std::nullopt, std::move(keep_alive));
  ASSIGN_OR_RETURN(PageRef root_page, read_tree_page(*store, types, hint, root->root, root->checksum));
  std::optional<RangePosition> left;
  bool include_left = true;
  if (start) {
    // root_page is copied here and moved into the second descent, so both ends start from a root
    // that was read once.
    ASSIGN_OR_RETURN(RangePosition::Bound bound,
                    RangePosition::find_start_by_key(*store, types, hint, root_page, nullptr, *start));
    include_left = bound.included;
    left = std::move(bound.position);
  } else {
    ASSIGN_OR_RETURN(left, RangePosition::find_first(*store, types, hint, root_page, nullptr));
  }
  std::optional<RangeStop> right;
  if (end) {
    ASSIGN_OR_RETURN(right, find_end_by_key(*store, types, hint, std::move(root_page), end->key, end->inclusive));
  } else {
    // The rightmost path is read even without an upper bound, so damage on it surfaces when the
    // range is opened.
    ASSIGN_OR_RETURN(right, find_last(*store, types, hint, std::move(root_page)));
  }
  return RangeIter(std::move(store), types, hint, std::move(left), include_left, right, std::move(keep_alive));
}

StorageResult<RangeIter> open_full_range_iter(std::shared_ptr<PageStore> store, const TreeTypes& types,
                                              const std::optional<TreeRoot>& root, ReadHint hint,
                                              TxnKeepAlive keep_alive) {
  return open_range(std::move(store), types, root, hint, std::nullopt, std::nullopt, std::move(keep_alive));
}

}  // namespace zelk
