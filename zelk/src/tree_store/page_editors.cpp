/*
 * Edits node pages in place, without building new ones. LeafEditor reads the old offsets through a
 * LeafView, adjusts the stored ends while they are still in their old slots, updates the pair
 * count and then shifts the sections with memmove. BranchEditor overwrites one fixed-width child
 * slot and moves nothing. Both assert on bad input instead of returning errors, so a caller checks
 * the room and the offsets first, for which the two free functions give plain yes or no answers.
 */
#include "zelk/src/tree_store/page_editors.h"

#include <cstring>

#include "zelk/src/tree_store/page_store/bytes.h"

namespace zelk {

LeafEditor::LeafEditor(std::span<std::uint8_t> page, const TreeTypes& types)
    : page_(page),
      types_(types),
      kv_(types.fixed_key_width ? 0 : 1),
      vv_(types.fixed_value_width ? 0 : 1),
      e_(4 * (kv_ + vv_)) {
  ZELK_ASSERT(page_.size() >= 4);
  ZELK_ASSERT(page_[0] == kLeafPage);
}

std::uint32_t LeafEditor::num_pairs() const { return le::u16(page_, 2); }

LeafView LeafEditor::view() const {
  auto view = LeafView::open(page_, PageId{}, types_);
  ZELK_ASSERT(view.has_value());
  return *view;
}

EntryOffsets LeafEditor::offsets(const LeafView& view, std::uint32_t i) {
  auto o = view.entry_offsets(i);
  ZELK_ASSERT(o.has_value());
  return *o;
}

void LeafEditor::add_to_key_end(std::uint32_t j, std::int64_t delta) {
  if (!kv_) return;
  const std::int64_t v = std::int64_t{le::u32(page_, leaf_end_offset_at(j))} + delta;
  ZELK_ASSERT(v >= 0 && v <= 0xFFFFFFFF);
  le::put_u32(page_, leaf_end_offset_at(j), static_cast<std::uint32_t>(v));
}

void LeafEditor::add_to_value_end(std::uint32_t j, std::int64_t delta) {
  if (!vv_) return;
  // The slot depends on the pair count in the page head, so insert and remove must finish these
  // updates before they write the new count.
  const std::size_t at = leaf_end_offset_at(j + std::uint64_t{num_pairs()} * kv_);
  const std::int64_t v = std::int64_t{le::u32(page_, at)} + delta;
  ZELK_ASSERT(v >= 0 && v <= 0xFFFFFFFF);
  le::put_u32(page_, at, static_cast<std::uint32_t>(v));
}

void LeafEditor::move(std::uint64_t from, std::uint64_t to, std::uint64_t length) {
  if (from == to || length == 0) return;
  if (to + length > page_.size() || from + length > page_.size()) panic("dest is out of bounds");
  std::memmove(page_.data() + to, page_.data() + from, length);
}

void LeafEditor::insert(std::uint32_t i, bool overwrite, Bytes key, Bytes value) {
  const std::uint32_t n = num_pairs();
  const std::uint64_t k = key.size(), v = value.size();
  if (types_.fixed_key_width) ZELK_ASSERT(k == *types_.fixed_key_width);
  if (types_.fixed_value_width) ZELK_ASSERT(v == *types_.fixed_value_width);
  // Every offset is read before the first byte changes.
  const LeafView before = view();
  const std::uint64_t total = offsets(before, n - 1).value_end;

  // Overwriting writes the value alone: the stored key stays, and the passed key is only checked
  // for its width.
  if (overwrite) {
    ZELK_ASSERT(i < n);
    const EntryOffsets old = offsets(before, i);
    const std::int64_t delta = static_cast<std::int64_t>(v) - (old.value_end - old.value_start);
    ZELK_ASSERT(static_cast<std::int64_t>(total) + delta <= static_cast<std::int64_t>(page_.size()));
    // A value of the old length, the common overwrite, moves nothing.
    if (delta != 0) {
      for (std::uint32_t j = i; j < n; ++j) add_to_value_end(j, delta);
      // The later values must move before the new value is copied, or a longer one would run over
      // them.
      move(old.value_end, old.value_end + delta, total - old.value_end);
    }
    if (v != 0) std::memcpy(page_.data() + old.value_start, value.data(), v);
    return;
  }

  ZELK_ASSERT(i <= n);
  ZELK_ASSERT(n + 1 <= kMaxEntriesPerPage);
  ZELK_ASSERT(total + e_ + k + v <= page_.size());
  // Where pair i starts now: its key and value, or the ends of the data for i = n.
  std::uint64_t ks, vs;
  if (i < n) {
    const EntryOffsets at = offsets(before, i);
    ks = at.key_start;
    vs = at.value_start;
  } else {
    const EntryOffsets last = offsets(before, n - 1);
    ks = last.key_end;
    vs = total;
  }
  // Keys before pair i shift only by the new offset slots, later keys also by k. Values shift by
  // the slots plus k, and from pair i on also by v. Inserting bc with an empty value between a/xy
  // and d/zzz turns key ends 21, 22 into 29, 32 and value ends 24, 27 into 34, 37.
  for (std::uint32_t j = 0; j < n; ++j) {
    add_to_key_end(j, j < i ? e_ : e_ + k);
    add_to_value_end(j, j < i ? e_ + k : e_ + k + v);
  }
  le::put_u16(page_, 2, static_cast<std::uint16_t>(n + 1));
  // Sections move from the tail towards the head, each to its final place.
  move(vs, vs + e_ + k + v, total - vs);
  if (v != 0) std::memcpy(page_.data() + vs + e_ + k, value.data(), v);
  // This block holds the keys from pair i on and the values before it, which both shift by the
  // same amount.
  move(ks, ks + e_ + k, vs - ks);
  if (k != 0) std::memcpy(page_.data() + ks + e_, key.data(), k);
  const std::uint64_t value_ends_i = leaf_end_offset_at(std::uint64_t{n} * kv_ + std::uint64_t{i} * vv_);
  // Here the value ends from pair i on travel together with the keys before it. The new value end
  // then goes into the last 4 bytes of the gap.
  move(value_ends_i, value_ends_i + e_, ks - value_ends_i);
  if (vv_) le::put_u32(page_, value_ends_i + e_ - 4, static_cast<std::uint32_t>(vs + e_ + k + v));
  if (kv_) {
    const std::uint64_t key_ends_i = leaf_end_offset_at(i);
    move(key_ends_i, key_ends_i + 4, value_ends_i - key_ends_i);
    le::put_u32(page_, key_ends_i, static_cast<std::uint32_t>(ks + e_ + k));
  }
}

// A leaf must keep at least one pair, so the last one cannot be removed here. Bytes behind the new
// end keep their old contents.
void LeafEditor::remove(std::uint32_t i) {
  const std::uint32_t n = num_pairs();
  ZELK_ASSERT_MSG(i < n, "i < num_pairs");
  ZELK_ASSERT_MSG(n > 1, "num_pairs > 1");
  const LeafView before = view();
  const EntryOffsets at = offsets(before, i);
  const std::uint64_t total = offsets(before, n - 1).value_end;
  const std::uint64_t k = at.key_end - at.key_start, v = at.value_end - at.value_start;
  for (std::uint32_t j = 0; j < n; ++j) {
    if (j == i) continue;
    add_to_key_end(j, j < i ? -std::int64_t{e_} : -std::int64_t(e_ + k));
    add_to_value_end(j, j < i ? -std::int64_t(e_ + k) : -std::int64_t(e_ + k + v));
  }
  le::put_u16(page_, 2, static_cast<std::uint16_t>(n - 1));
  // Sections move towards the head, from the head to the tail.
  if (kv_) {
    // The key end offsets after pair i, then the value end offsets before it.
    const std::uint64_t from = leaf_end_offset_at(i + 1);
    // Removing pair 1 of 3 with both sides variable moves 8 bytes from 12 to 8: the key end of
    // pair 2 and the value end of pair 0.
    move(from, from - 4, 4ull * (n - 1 - i) + 4ull * i * vv_);
  }
  const std::uint64_t value_ends_after = leaf_end_offset_at(std::uint64_t{n} * kv_ + (i + 1ull) * vv_);
  move(value_ends_after, value_ends_after - e_, at.key_start - value_ends_after);
  move(at.key_end, at.key_end - e_ - k, at.value_start - at.key_end);
  move(at.value_end, at.value_end - e_ - k - v, total - at.value_end);
}

// Answers whether an edit fits the page as it is, with unreadable lengths counting as no. An
// overwrite compares the old and new pair lengths, so shrinking fits; an insert also needs room
// for its new end offsets.
bool leaf_has_room_in_place(const LeafView& leaf, std::uint8_t order, std::uint32_t i, bool overwrite,
                            std::uint64_t key_len, std::uint64_t value_len) {
  auto total = leaf.total_length();
  if (!total) return false;
  const std::uint64_t free = leaf.page().size() - *total;
  if (overwrite) {
    auto old = leaf.length_of_pairs(i, i + 1);
    if (!old) return false;
    const std::int64_t growth = static_cast<std::int64_t>(key_len + value_len) - static_cast<std::int64_t>(*old);
    return growth <= static_cast<std::int64_t>(free);
  }
  if (order > 0 && i < leaf.num_pairs()) return false;
  if (leaf.num_pairs() + 1 > kMaxEntriesPerPage) return false;
  const TreeTypes& t = leaf.types();
  const std::uint64_t e = 4 * ((t.fixed_key_width ? 0 : 1) + (t.fixed_value_width ? 0 : 1));
  return key_len + value_len + e <= free;
}

bool leaf_offsets_ordered(const LeafView& leaf) {
  const TreeTypes& t = leaf.types();
  // Both sides with end offsets, the common case: one pass without branches.
  if (!t.fixed_key_width && !t.fixed_value_width) return leaf.offsets_in_order();
  const Bytes page = leaf.page();
  const std::uint32_t n = leaf.num_pairs();
  const auto key_data_end = leaf.key_data_end();
  if (!key_data_end) return false;
  // The slots lie inside the page: the view's open checked the arrays.
  auto rising = [&](std::uint64_t first_slot, std::uint64_t from, std::uint64_t limit) {
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint64_t end = le::u32(page, leaf_end_offset_at(first_slot + j));
      // Equal ends pass because empty keys and values are allowed; `from` carries the previous
      // end, so a falling one fails.
      if (end < from || end > limit) return false;
      from = end;
    }
    return true;
  };
  const std::uint64_t key_slots = t.fixed_key_width ? 0 : n;
  if (key_slots != 0 && !rising(0, leaf.key_data_start(), *key_data_end)) return false;
  return t.fixed_value_width || rising(key_slots, *key_data_end, page.size());
}

BranchEditor::BranchEditor(std::span<std::uint8_t> page) : page_(page) {
  ZELK_ASSERT(page_.size() >= 4);
  ZELK_ASSERT(page_[0] == kBranchPage);
}

// Slot positions depend only on the key count and i: with one key, child 1 has its checksum at
// byte 24 and its id at 48. i may equal n because a branch has one child more than keys.
void BranchEditor::write_child(std::uint32_t i, PageId page, Checksum checksum) {
  const std::uint64_t n = le::u16(page_, 2);
  ZELK_ASSERT(i <= n);
  ZELK_ASSERT(branch_children_end(n) <= page_.size());
  le::put_u128(page_, branch_checksum_at(i), checksum);
  le::put_u64(page_, branch_child_at(n, i), page.to_packed());
}

}  // namespace zelk
