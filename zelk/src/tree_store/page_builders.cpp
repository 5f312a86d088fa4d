/*
 * Turns lists of pairs or children into freshly allocated leaf and branch pages. The writers
 * collect borrowed slices and keep running byte totals; a build works out the exact page size from
 * them, allocates and records the page under the tracker's lock, and then encodes into it. The
 * pushed bytes must therefore stay alive and unchanged until the build is done, and a split's
 * separator borrows from them even longer. The two copy functions skip the collecting: they
 * duplicate the used bytes of an existing page and edit the duplicate in place.
 */
#include "zelk/src/tree_store/page_builders.h"

#include <cstring>

#include "zelk/src/tree_store/page_editors.h"
#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

namespace {

// A page must fit the layout's 16-bit counts and 32-bit offsets; only pairs
// of gigabytes meeting in one leaf can break the second.
StorageResult<void> check_fits(std::uint64_t size, std::size_t entries) {
  ZELK_ASSERT(entries <= kMaxEntriesPerPage);
  // End offsets never exceed the page's used size, so checking the size once covers each 32-bit
  // offset; 0xFFFFFFFF itself still passes. A size that is too large comes back as an error, while
  // the entry count is asserted.
  if (size > 0xFFFFFFFFull) return std::unexpected(StorageFailure::value_too_large(size));
  return {};
}

// Taking the locked state as a parameter means the caller already holds the tracker's lock. A
// failed allocation returns before record, so the tracker only learns of pages that exist.
// `written_by_caller` is a promise to fill that many leading bytes, since they may not arrive
// zeroed.
StorageResult<PageMutRef> allocate_recorded(PageStore& store, PageTrackerState& tracker, std::uint64_t size,
                                             std::size_t written_by_caller = 0) {
  ASSIGN_OR_RETURN(PageMutRef page, store.allocate(size, true, written_by_caller));
  tracker.record(page.page_id());
  return page;
}

}  // namespace

// `page` must be the bytes that `branch` views. A child slot has a fixed width, so replacing one
// moves no key and the used length stays the same.
StorageResult<PageMutRef> copy_branch_replacing_child(PageStore& store, PageTracker& tracker, const BranchView& branch,
                                                      Bytes page, std::uint32_t i, PageId child, Checksum checksum) {
  const auto used = branch.end_of_keys();
  // The upper bound keeps the memcpy inside the source page. The lower bound makes sure the copied
  // bytes include the whole child array, where write_child then writes.
  if (!used || *used > page.size() || *used < branch_children_end(branch.num_keys())) {
    return std::unexpected(branch.corrupted("Keys lie outside the page"));
  }
  // The lambda limits the lock to allocating and recording, so the copying happens after it is
  // released.
  StorageResult<PageMutRef> allocated = [&] {
    auto locked = tracker.lock();
    // Every byte up to `used` is copied below; only the tail needs zeros.
    return allocate_recorded(store, locked.state, *used, *used);
  }();
  if (!allocated) return allocated;
  PageMutRef& copy = *allocated;
  std::memcpy(copy.bytes_mut().data(), page.data(), *used);
  BranchEditor(copy.bytes_mut()).write_child(i, child, checksum);
  return allocated;
}

// The caller must know beforehand that the result fits one page; LeafEditor asserts this and does
// not report it as an error. The old page is only read, so `key` and `value` may point into it.
StorageResult<PageMutRef> copy_leaf_inserting(PageStore& store, PageTracker& tracker, const TreeTypes& types,
                                              Bytes used, std::uint32_t i, bool overwrite, Bytes key, Bytes value) {
  StorageResult<PageMutRef> allocated = [&] {
    auto locked = tracker.lock();
    // Every byte up to the used length is copied below, and the edit writes
    // only below the new used length; only the tail needs zeros.
    return allocate_recorded(store, locked.state, store.page_length(), used.size());
  }();
  if (!allocated) return allocated;
  PageMutRef& copy = *allocated;
  std::span<std::uint8_t> bytes = copy.bytes_mut();
  std::memcpy(bytes.data(), used.data(), used.size());
  LeafEditor(bytes, types).insert(i, overwrite, key, value);
  // A shorter value leaves the old bytes behind the new end; a rebuilt page
  // has zeros there, and so does the copy.
  auto edited = LeafView::open(bytes, copy.page_id(), types);
  ZELK_ASSERT(edited.has_value());
  const auto now_used = edited->total_length();
  ZELK_ASSERT(now_used.has_value());
  // If the used length falls from 37 to 35, bytes 35 and 36 are cleared.
  if (*now_used < used.size()) std::memset(bytes.data() + *now_used, 0, used.size() - *now_used);
  return allocated;
}

// Two cursors run side by side, one through the keys and one through the values, and each stored
// offset is a cursor's position after its copy. For a/xy, bc/empty and d/zzz the data starts at 4
// + 3 * 8 = 28, the key ends are 29, 31, 32 and the value ends 34, 34, 37. An empty value repeats
// the previous end.
void encode_leaf(std::span<std::uint8_t> page, const TreeTypes& t, std::span<const LeafEntry> pairs) {
  const std::uint32_t n = static_cast<std::uint32_t>(pairs.size());
  ZELK_ASSERT(n > 0 && n <= kMaxEntriesPerPage);
  const std::uint32_t kv = t.fixed_key_width ? 0 : 1, vv = t.fixed_value_width ? 0 : 1;
  std::uint64_t key_bytes = 0;
  for (const auto& p : pairs) key_bytes += p.key.size();
  page[0] = kLeafPage;
  page[1] = 0;
  le::put_u16(page, 2, static_cast<std::uint16_t>(n));
  std::uint64_t key_at = leaf_data_start(n, kv, vv);
  std::uint64_t value_at = key_at + key_bytes;
  for (std::uint32_t i = 0; i < n; ++i) {
    const LeafEntry& p = pairs[i];
    if (t.fixed_key_width) ZELK_ASSERT(p.key.size() == *t.fixed_key_width);
    if (t.fixed_value_width) ZELK_ASSERT(p.value.size() == *t.fixed_value_width);
    // On the first pass value_at already lies behind all the keys, so this check covers the key
    // area before any key is copied.
    ZELK_ASSERT(value_at + p.value.size() <= page.size());
    // An empty slice may hold a null pointer, which memcpy must not be given even for length zero.
    if (!p.key.empty()) std::memcpy(page.data() + key_at, p.key.data(), p.key.size());
    key_at += p.key.size();
    if (kv) le::put_u32(page, leaf_end_offset_at(i), static_cast<std::uint32_t>(key_at));
    if (!p.value.empty()) std::memcpy(page.data() + value_at, p.value.data(), p.value.size());
    value_at += p.value.size();
    if (vv) le::put_u32(page, leaf_end_offset_at(i + n * kv), static_cast<std::uint32_t>(value_at));
  }
}

void encode_branch(std::span<std::uint8_t> page, const TreeTypes& t, std::span<const BranchChild> children,
                   std::span<const Bytes> keys) {
  const std::uint64_t n = keys.size();
  ZELK_ASSERT_MSG(n > 0, "num_keys > 0");
  ZELK_ASSERT(n <= kMaxEntriesPerPage);
  ZELK_ASSERT(children.size() == n + 1);
  page[0] = kBranchPage;
  page[1] = 0;
  le::put_u16(page, 2, static_cast<std::uint16_t>(n));
  // These head bytes need an explicit zero because build_range tells the store that the caller
  // writes the whole used size.
  le::put_u32(page, 4, 0);
  for (std::uint64_t i = 0; i <= n; ++i) {
    le::put_u128(page, branch_checksum_at(i), children[i].checksum);
    le::put_u64(page, branch_child_at(n, i), children[i].page.to_packed());
  }
  const bool variable = !t.fixed_key_width;
  std::uint64_t at = branch_keys_start(n, variable ? 1 : 0);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!variable) ZELK_ASSERT(keys[i].size() == *t.fixed_key_width);
    ZELK_ASSERT(at + keys[i].size() <= page.size());
    if (!keys[i].empty()) std::memcpy(page.data() + at, keys[i].data(), keys[i].size());
    at += keys[i].size();
    if (variable) le::put_u32(page, branch_key_end_at(n, i), static_cast<std::uint32_t>(at));
  }
}

// --- LeafWriter ---------------------------------------------------------------

LeafWriter::LeafWriter(PageStore& store, PageTracker& tracker, const TreeTypes& types, std::size_t capacity)
    : store_(store), tracker_(tracker), types_(types) {
  pairs_.reserve(capacity);
}

void LeafWriter::push(Bytes key, Bytes value) {
  pairs_.push_back({key, value});
  key_bytes_ += key.size();
  value_bytes_ += value.size();
}

// An unreadable entry ends the walk with an error, but the pairs before it stay pushed, so the
// writer should not be built after a failure.
StorageResult<void> LeafWriter::push_all_except(const LeafView& leaf, std::optional<std::uint32_t> skip) {
  for (std::uint32_t i = 0; i < leaf.num_pairs(); ++i) {
    if (skip && *skip == i) continue;
    auto e = leaf.entry(i);
    if (!e) return std::unexpected(leaf.bad_entry(i));
    push(e->key, e->value);
  }
  return {};
}

std::uint64_t LeafWriter::size() const { return leaf_size(types_, pairs_.size(), key_bytes_, value_bytes_); }

// The byte totals must be those of exactly the pairs in [begin, end), because the page is
// allocated from them before encode_leaf sees the pairs.
StorageResult<PageMutRef> LeafWriter::build_range(PageTrackerState& tracker, std::size_t begin, std::size_t end,
                                                  std::uint64_t key_bytes, std::uint64_t value_bytes) {
  const std::uint64_t size = leaf_size(types_, end - begin, key_bytes, value_bytes);
  RETURN_IF_ERROR(check_fits(size, end - begin));
  // The encoding writes every byte up to `size`; only the tail needs zeros.
  ASSIGN_OR_RETURN(PageMutRef page, allocate_recorded(store_, tracker, size, size));
  encode_leaf(page.bytes_mut(), types_, std::span(pairs_).subspan(begin, end - begin));
  return page;
}

StorageResult<PageMutRef> LeafWriter::build() {
  auto locked = tracker_.lock();
  return build_range(locked.state, 0, pairs_.size(), key_bytes_, value_bytes_);
}

StorageResult<LeafWriter::Split> LeafWriter::build_split() {
  const std::size_t n = pairs_.size();
  ZELK_ASSERT(n >= 2);
  const std::uint64_t half = (key_bytes_ + value_bytes_) >> 1;
  std::size_t d = 0;
  std::uint64_t sum = 0, left_keys = 0, left_values = 0;
  // Stopping at n - 1 leaves the right leaf at least one pair, and n >= 2 gives the left at least
  // one. With pair sizes 2, 6 and 8, half is 8; the sum goes 2, then 8, so two pairs go left.
  while (d < n - 1) {
    sum += pairs_[d].key.size() + pairs_[d].value.size();
    left_keys += pairs_[d].key.size();
    left_values += pairs_[d].value.size();
    ++d;
    if (sum >= half) break;
  }
  auto locked = tracker_.lock();
  ASSIGN_OR_RETURN(PageMutRef left, build_range(locked.state, 0, d, left_keys, left_values));
  ASSIGN_OR_RETURN(PageMutRef right, build_range(locked.state, d, n, key_bytes_ - left_keys, value_bytes_ - left_values));
  return Split{std::move(left), pairs_[d - 1].key, std::move(right), d};
}

// --- BranchWriter ---------------------------------------------------------------

BranchWriter::BranchWriter(PageStore& store, PageTracker& tracker, const TreeTypes& types, std::size_t capacity)
    : store_(store), tracker_(tracker), types_(types) {
  children_.reserve(capacity);
  // A branch has one key fewer than children; the test for zero keeps the unsigned subtraction
  // from wrapping to a huge reservation.
  keys_.reserve(capacity > 0 ? capacity - 1 : 0);
}

void BranchWriter::push_key(Bytes key) {
  keys_.push_back(key);
  key_bytes_ += key.size();
}

StorageResult<void> BranchWriter::push_all(const BranchView& branch) {
  const std::uint32_t n = branch.num_keys();
  for (std::uint32_t i = 0; i <= n; ++i) push_child(*branch.child_page(i), *branch.child_checksum(i));
  for (std::uint32_t i = 0; i < n; ++i) {
    auto key = branch.key(i);
    if (!key) return std::unexpected(branch.corrupted("Key " + std::to_string(i) + " lies outside the page"));
    push_key(*key);
  }
  return {};
}

// Child entries have a fixed width, so key_bytes_ and size() stay correct without an update.
void BranchWriter::replace_child(std::size_t i, PageId page, Checksum checksum) {
  ZELK_ASSERT(i < children_.size());
  children_[i] = {page, checksum};
}

StorageResult<PageMutRef> BranchWriter::build_range(PageTrackerState& tracker, std::size_t first_key, std::size_t end_key) {
  std::uint64_t key_bytes = 0;
  for (std::size_t i = first_key; i < end_key; ++i) key_bytes += keys_[i].size();
  const std::size_t n = end_key - first_key;
  const std::uint64_t size = branch_size(types_, n, key_bytes);
  RETURN_IF_ERROR(check_fits(size, n));
  ASSIGN_OR_RETURN(PageMutRef page, allocate_recorded(store_, tracker, size, size));
  encode_branch(page.bytes_mut(), types_, std::span(children_).subspan(first_key, n + 1),
                std::span(keys_).subspan(first_key, n));
  return page;
}

StorageResult<PageMutRef> BranchWriter::build() {
  ZELK_ASSERT(children_.size() == keys_.size() + 1);
  auto locked = tracker_.lock();
  return build_range(locked.state, 0, keys_.size());
}

StorageResult<BranchWriter::Split> BranchWriter::build_split() {
  ZELK_ASSERT(children_.size() == keys_.size() + 1);
  // With two keys the middle index would be 1 and the right branch would get no key, which
  // encode_branch refuses.
  ZELK_ASSERT_MSG(keys_.size() >= 3, "self.keys.len() >= 3");
  // With 5 keys m is 2: the left branch gets keys 0 and 1 with children 0 to 2, key 2 goes up, and
  // the right gets keys 3 and 4 with children 3 to 5.
  const std::size_t m = keys_.size() / 2;
  auto locked = tracker_.lock();
  ASSIGN_OR_RETURN(PageMutRef left, build_range(locked.state, 0, m));
  ASSIGN_OR_RETURN(PageMutRef right, build_range(locked.state, m + 1, keys_.size()));
  return Split{std::move(left), keys_[m], std::move(right)};
}

}  // namespace zelk
