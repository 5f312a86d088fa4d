#include "zelk/src/tree_store/node_page.h"

#include <bit>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

namespace {

std::uint32_t var(const std::optional<std::uint32_t>& width) { return width ? 0 : 1; }

std::optional<std::uint32_t> word_at(Bytes page, std::uint64_t at) {
  if (at + 4 > page.size()) return std::nullopt;
  return le::u32(page, at);
}

// Told of each entry a search compares, before its key is read.
struct NoProbe {
  void operator()(std::uint32_t) const {}
};

// The binary search of leaves and branches with the overflow-free midpoint:
// the index of an equal key, or of the first greater one (n when none).
template <class Compare, class KeyAt, class Probe>
std::optional<std::pair<std::uint32_t, bool>> binary_search(std::uint32_t n, Bytes query, const Compare& compare,
                                                            const KeyAt& key_at, const Probe& probe) {
  std::uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const std::uint32_t mid = (lo & hi) + ((lo ^ hi) >> 1);
    probe(mid);
    auto k = key_at(mid);
    if (!k) return std::nullopt;
    const auto c = compare(query, *k);
    if (c > 0) {
      lo = mid + 1;
    } else if (c < 0) {
      hi = mid;
    } else {
      return std::pair{mid, true};
    }
  }
  return std::pair{lo, false};
}

// The key searches of a page: fixed-width keys lie back to back from
// `start0`; variable-width key i spans [end(i - 1), end(i)), with end(-1) =
// start0, and the caller has checked that the end offsets, from `ends`, lie
// inside the page. A key outside the page answers nothing.
template <class Compare, class Probe>
std::optional<std::pair<std::uint32_t, bool>> search_fixed(Bytes page, std::uint64_t start0, std::uint32_t width,
                                                           std::uint32_t n, Bytes query, const Compare& compare,
                                                           const Probe& probe) {
  return binary_search(n, query, compare, [&](std::uint32_t i) -> std::optional<Bytes> {
    const std::uint64_t start = start0 + std::uint64_t{i} * width;
    if (start + width > page.size()) return std::nullopt;
    return page.subspan(start, width);
  }, probe);
}

template <class Compare, class Probe>
std::optional<std::pair<std::uint32_t, bool>> search_variable(Bytes page, std::uint64_t ends, std::uint64_t start0,
                                                              std::uint32_t n, Bytes query, const Compare& compare,
                                                              const Probe& probe) {
  const std::uint8_t* end_words = page.data() + ends;
  return binary_search(n, query, compare, [&](std::uint32_t i) -> std::optional<Bytes> {
    const std::uint64_t start = i == 0 ? start0 : le::load<std::uint32_t>(end_words + 4 * (i - 1));
    const std::uint64_t end = le::load<std::uint32_t>(end_words + 4 * std::uint64_t{i});
    if (start < start0 || start > end || end > page.size()) return std::nullopt;
    return page.subspan(start, end - start);
  }, probe);
}

// Text keys, the engine's common case: the query's first eight bytes, read
// big-endian once, order it against most keys with one load and compare of
// the key's own first eight; only a tie or a short key compares in full.
template <class Probe>
std::optional<std::pair<std::uint32_t, bool>> search_text(Bytes page, std::uint64_t ends, std::uint64_t start0,
                                                          std::uint32_t n, Bytes query, const Probe& probe) {
  if (query.size() < 8) return search_variable(page, ends, start0, n, query, compare_str_keys_inline, probe);
  const std::uint64_t head = std::byteswap(le::load<std::uint64_t>(query.data()));
  const auto compare = [head](Bytes q, Bytes key) {
    if (key.size() >= 8) {
      const std::uint64_t key_head = std::byteswap(le::load<std::uint64_t>(key.data()));
      if (head != key_head) return head < key_head ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return compare_str_keys_inline(q, key);
  };
  return search_variable(page, ends, start0, n, query, compare, probe);
}

template <class Probe = NoProbe>
std::optional<std::pair<std::uint32_t, bool>> search_keys(Bytes page, const TreeTypes& types, std::uint64_t ends,
                                                          std::uint64_t start0, std::uint32_t n, Bytes query,
                                                          const Probe& probe = {}) {
  if (const auto width = types.fixed_key_width) return search_fixed(page, start0, *width, n, query, types.compare, probe);
  if (types.compare == compare_str_keys) return search_text(page, ends, start0, n, query, probe);
  return search_variable(page, ends, start0, n, query, types.compare, probe);
}

// Key i of a variable-width side whose end offsets start at `ends` and whose
// key bytes start at `start0`; the caller has checked that the offsets lie
// inside the page.
std::optional<Bytes> variable_key(Bytes page, std::uint64_t ends, std::uint64_t start0, std::uint32_t i) {
  const std::uint64_t start = i == 0 ? start0 : le::u32(page, ends + 4 * (i - 1));
  const std::uint64_t end = le::u32(page, ends + 4 * std::uint64_t{i});
  if (start < start0 || start > end || end > page.size()) return std::nullopt;
  return page.subspan(start, end - start);
}

// [start, end) as an offset pair when it lies inside the page.
bool span_ok(Bytes page, std::uint64_t start, std::uint64_t end) { return start <= end && end <= page.size(); }

}  // namespace

StorageFailure page_corrupted(bool leaf, PageId page, std::string_view what) {
  return StorageFailure::corrupted(std::string(leaf ? "Leaf" : "Branch") + " page " + page.text() + " corrupted. " +
                                   std::string(what));
}

StorageFailure tree_too_deep(PageId page) {
  return page_corrupted(false, page, "Tree deeper than " + std::to_string(kMaxTreeDepth) + " levels");
}

StorageResult<std::vector<PageId>> branch_child_ids(Bytes page, PageId id) {
  const std::uint64_t n = le::u16(page, 2);
  if (n == 0 || branch_children_end(n) > page.size()) return std::unexpected(page_corrupted(false, id, "Children lie outside the page"));
  std::vector<PageId> children;
  children.reserve(n + 1);
  for (std::uint64_t i = 0; i <= n; ++i) children.push_back(PageId::from_packed(le::u64(page, branch_child_at(n, i))));
  return children;
}

StorageResult<std::uint8_t> page_type(Bytes page, PageId id) {
  if (page.size() < 4) return std::unexpected(StorageFailure::corrupted("Page " + id.text() + " shorter than its header"));
  if (page[0] != kLeafPage && page[0] != kBranchPage) {
    return std::unexpected(
        StorageFailure::corrupted("Page " + id.text() + " has unknown type " + std::to_string(unsigned{page[0]})));
  }
  return page[0];
}

std::uint64_t leaf_size(const TreeTypes& t, std::uint64_t pairs, std::uint64_t key_bytes, std::uint64_t value_bytes) {
  return leaf_data_start(pairs, var(t.fixed_key_width), var(t.fixed_value_width)) + key_bytes + value_bytes;
}

std::uint64_t branch_size(const TreeTypes& t, std::uint64_t keys, std::uint64_t key_bytes) {
  return branch_keys_start(keys, var(t.fixed_key_width)) + key_bytes;
}

// --- LeafView ---------------------------------------------------------------

StorageResult<LeafView> LeafView::open(Bytes page, PageId id, const TreeTypes& types) {
  if (page.size() < 4 || page[0] != kLeafPage) return std::unexpected(page_corrupted(true, id, "Not a leaf page"));
  const std::uint32_t n = le::u16(page, 2);
  if (n == 0) return std::unexpected(page_corrupted(true, id, "Number of pairs is zero"));
  const std::uint64_t arrays = leaf_data_start(n, var(types.fixed_key_width), var(types.fixed_value_width));
  if (arrays > page.size()) {
    return std::unexpected(page_corrupted(true, id, "Couldn't find offset for pair " + std::to_string(n - 1)));
  }
  return LeafView(page, id, types, n);
}

StorageFailure LeafView::bad_entry(std::uint32_t i) const {
  return corrupted("Pair " + std::to_string(i) + " lies outside the page");
}

std::optional<std::uint32_t> LeafView::word(std::size_t at) const { return word_at(page_, at); }

std::uint32_t LeafView::key_data_start() const {
  return static_cast<std::uint32_t>(
      leaf_data_start(num_pairs_, var(types_->fixed_key_width), var(types_->fixed_value_width)));
}

std::optional<std::uint32_t> LeafView::find_key_data_end() const {
  const std::uint64_t start = key_data_start();
  std::uint64_t end;
  if (types_->fixed_key_width) {
    end = start + std::uint64_t{num_pairs_} * *types_->fixed_key_width;
  } else {
    auto w = word(leaf_end_offset_at(num_pairs_ - 1));
    if (!w) return std::nullopt;
    end = *w;
  }
  if (!span_ok(page_, start, end)) return std::nullopt;
  return static_cast<std::uint32_t>(end);
}

// The end-offset slots lie inside the page (open checked the arrays), so
// they are read without a bounds check; the offsets they hold are checked.
std::optional<EntryOffsets> LeafView::entry_offsets(std::uint32_t i) const {
  if (i >= num_pairs_ || !key_data_end_) return std::nullopt;
  const auto kw = types_->fixed_key_width;
  const auto vw = types_->fixed_value_width;
  const std::uint64_t n = num_pairs_;
  const std::uint64_t kds = key_data_start();
  const std::uint64_t kde = *key_data_end_;
  auto slot = [this](std::uint64_t at) -> std::uint64_t { return le::u32(page_, leaf_end_offset_at(at)); };
  std::uint64_t ks, ke, vs, ve;
  if (kw) {
    ks = kds + std::uint64_t{i} * *kw;
    ke = ks + *kw;
  } else {
    ks = i == 0 ? kds : slot(i - 1);
    ke = slot(i);
  }
  if (vw) {
    vs = kde + std::uint64_t{i} * *vw;
    ve = vs + *vw;
  } else {
    const std::uint64_t values = kw ? 0 : n;
    vs = i == 0 ? kde : slot(values + i - 1);
    ve = slot(values + i);
  }
  if (!span_ok(page_, ks, ke) || !span_ok(page_, vs, ve) || ks < kds) return std::nullopt;
  return EntryOffsets{static_cast<std::uint32_t>(ks), static_cast<std::uint32_t>(ke), static_cast<std::uint32_t>(vs),
                      static_cast<std::uint32_t>(ve)};
}

bool LeafView::offsets_in_order() const {
  if (types_->fixed_key_width || types_->fixed_value_width || !key_data_end_) return false;
  const std::uint8_t* ends = page_.data() + leaf_end_offset_at(0);
  // Key ends from the key-data start up to the key-data end, then value
  // ends up to the page's end: one run that never goes down.
  // Each slot is compared with the one before it, loaded again rather than
  // carried, so that the compiler may compare many at once.
  const std::uint64_t slots = 2 * std::uint64_t{num_pairs_};
  const auto end_at = [ends](std::uint64_t slot) { return le::load<std::uint32_t>(ends + 4 * slot); };
  std::uint32_t down = static_cast<std::uint32_t>(end_at(0) < key_data_start());
  for (std::uint64_t slot = 1; slot < slots; ++slot) down |= static_cast<std::uint32_t>(end_at(slot) < end_at(slot - 1));
  return down == 0 && end_at(slots - 1) <= page_.size();
}

std::optional<LeafEntry> LeafView::entry(std::uint32_t i) const {
  auto o = entry_offsets(i);
  if (!o) return std::nullopt;
  return LeafEntry{page_.subspan(o->key_start, o->key_end - o->key_start),
                   page_.subspan(o->value_start, o->value_end - o->value_start)};
}

std::optional<Bytes> LeafView::key(std::uint32_t i) const {
  if (i >= num_pairs_) return std::nullopt;
  if (auto kw = types_->fixed_key_width) {
    const std::uint64_t start = key_data_start() + std::uint64_t{i} * *kw;
    if (!span_ok(page_, start, start + *kw)) return std::nullopt;
    return page_.subspan(start, *kw);
  }
  return variable_key(page_, leaf_end_offset_at(0), key_data_start(), i);
}

std::optional<std::uint32_t> LeafView::total_length() const {
  auto last = entry_offsets(num_pairs_ - 1);
  if (!last) return std::nullopt;
  return last->value_end;
}

std::optional<std::uint64_t> LeafView::length_of_pairs(std::uint32_t start, std::uint32_t end) const {
  ZELK_ASSERT(start <= end && end <= num_pairs_);
  if (start == end) return 0;
  auto first = entry_offsets(start);
  auto last = entry_offsets(end - 1);
  if (!first || !last || last->key_end < first->key_start || last->value_end < first->value_start) return std::nullopt;
  return std::uint64_t{last->key_end - first->key_start} + (last->value_end - first->value_start);
}

// A lookup that finds its key reads the value next, from further into the
// page than the search reached: the value of each entry compared is asked
// for ahead, so that the wait for the last one overlaps the wait for its key.
StorageResult<LeafView::Search> LeafView::search(Bytes query) const {
  const std::uint64_t values = types_->fixed_key_width ? 0 : num_pairs_;
  const bool variable_values = !types_->fixed_value_width && key_data_end_;
  const auto prefetch_value = [this, values, variable_values](std::uint32_t i) {
    if (!variable_values) return;
    // The end-offset slots lie inside the page (open checked the arrays).
    const std::uint64_t start = i == 0 ? *key_data_end_ : le::u32(page_, leaf_end_offset_at(values + i - 1));
    if (start < page_.size()) __builtin_prefetch(page_.data() + start);
  };
  auto found = search_keys(page_, *types_, leaf_end_offset_at(0), key_data_start(), num_pairs_, query, prefetch_value);
  if (!found) return std::unexpected(corrupted("Keys lie outside the page"));
  return Search{found->first, found->second};
}

// --- BranchView ---------------------------------------------------------------

StorageResult<BranchView> BranchView::open(Bytes page, PageId id, const TreeTypes& types) {
  if (page.size() < 4 || page[0] != kBranchPage) return std::unexpected(page_corrupted(false, id, "Not a branch page"));
  const std::uint32_t n = le::u16(page, 2);
  if (n == 0) return std::unexpected(page_corrupted(false, id, "Number of keys is zero"));
  const std::uint64_t arrays = branch_keys_start(n, var(types.fixed_key_width));
  if (arrays > page.size()) {
    return std::unexpected(page_corrupted(false, id, "Can't find offset for key " + std::to_string(n - 1)));
  }
  return BranchView(page, id, types, n);
}

std::optional<Bytes> BranchView::key(std::uint32_t i) const {
  if (i >= num_keys_) return std::nullopt;
  const std::uint64_t n = num_keys_;
  if (auto kw = types_->fixed_key_width) {
    const std::uint64_t start = branch_keys_start(n, 0) + std::uint64_t{i} * *kw;
    if (!span_ok(page_, start, start + *kw)) return std::nullopt;
    return page_.subspan(start, *kw);
  }
  return variable_key(page_, branch_key_end_at(n, 0), branch_keys_start(n, 1), i);
}

std::optional<PageId> BranchView::child_page(std::uint32_t i) const {
  if (i > num_keys_) return std::nullopt;
  return PageId::from_packed(le::u64(page_, branch_child_at(num_keys_, i)));
}

std::optional<Checksum> BranchView::child_checksum(std::uint32_t i) const {
  if (i > num_keys_) return std::nullopt;
  return le::u128(page_, branch_checksum_at(i));
}

StorageResult<BranchView::Child> BranchView::child_for_key(Bytes query) const {
  const std::uint64_t n = num_keys_;
  auto found = search_keys(page_, *types_, branch_key_end_at(n, 0), branch_keys_start(n, types_->fixed_key_width ? 0 : 1),
                           num_keys_, query);
  if (!found) return std::unexpected(corrupted("Keys lie outside the page"));
  return Child{found->first, *child_page(found->first)};
}

std::optional<std::uint32_t> BranchView::end_of_keys() const {
  const std::uint64_t n = num_keys_;
  std::uint64_t end;
  if (auto kw = types_->fixed_key_width) {
    end = branch_keys_start(n, 0) + n * *kw;
  } else {
    auto w = word_at(page_, branch_key_end_at(n, n - 1));
    if (!w) return std::nullopt;
    end = *w;
  }
  if (end > page_.size()) return std::nullopt;
  return static_cast<std::uint32_t>(end);
}

// --- Layout check ---------------------------------------------------------------

StorageResult<std::uint32_t> checked_used_length(Bytes page, PageId id, const TreeTypes& t) {
  ASSIGN_OR_RETURN(const std::uint8_t type, page_type(page, id));
  const std::uint64_t n = le::u16(page, 2);
  const bool leaf = type == kLeafPage;
  if (n == 0) return std::unexpected(page_corrupted(leaf, id, leaf ? "Number of pairs is zero" : "Number of keys is zero"));
  std::uint64_t end;
  if (leaf) {
    const std::uint64_t kv = var(t.fixed_key_width);
    if (!t.fixed_value_width || !t.fixed_key_width) {
      // The last end-offset word: of the last value, else of the last key.
      const std::uint64_t at = leaf_end_offset_at(!t.fixed_value_width ? n - 1 + n * kv : n - 1);
      auto w = word_at(page, at);
      if (!w) return std::unexpected(page_corrupted(true, id, "Couldn't find offset for pair " + std::to_string(n - 1)));
      end = *w + (t.fixed_value_width ? n * *t.fixed_value_width : 0);
    } else {
      end = leaf_data_start(n, 0, 0) + n * (*t.fixed_key_width + *t.fixed_value_width);
    }
  } else if (t.fixed_key_width) {
    end = branch_keys_start(n, 0) + n * *t.fixed_key_width;
  } else {
    auto w = word_at(page, branch_key_end_at(n, n - 1));
    if (!w) return std::unexpected(page_corrupted(false, id, "Can't find offset for key " + std::to_string(n - 1)));
    end = *w;
  }
  if (end > page.size()) {
    return std::unexpected(page_corrupted(
        leaf, id, "Last offset " + std::to_string(end) + " beyond end of data " + std::to_string(page.size())));
  }
  return static_cast<std::uint32_t>(end);
}

}  // namespace zelk
