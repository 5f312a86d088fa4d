#pragma once

// Leaf and branch node pages: their byte layout, read views and layout check.
//
// Leaf page (n = num_pairs, kv/vv = 1 for a variable-width key/value side):
//   offset                      size        field
//   0                           1           page type, 1
//   1                           1           never written
//   2                           2           num_pairs (u16), at least 1
//   4                           4n·kv       key end offsets (u32 each)
//   4 + 4n·kv                   4n·vv       value end offsets (u32 each)
//   4 + 4n·kv + 4n·vv           K           keys of pairs 0..n-1, back to back
//   key data end                V           values of pairs 0..n-1, back to back
// Fixed-width sides have no offsets: key i lies at key data start + i·w.
//
// Branch page (n = num_keys, n + 1 children):
//   0                           1           page type, 2
//   2                           2           num_keys (u16), at least 1
//   8                           16(n + 1)   child checksums (u128, low half first)
//   24 + 16n                    8(n + 1)    packed child PageIds (u64)
//   32 + 24n                    4n·kv       key end offsets (u32 each)
//   32 + 24n + 4n·kv            K           keys 0..n-1
// Key i separates child i (keys <= key i) from child i + 1 (keys > key i).
// Offsets count from the start of the page; every integer is little-endian.
// A page's checksum covers bytes [0, used length) and is stored one level up.
//
// Views never read outside their page: an accessor over a damaged page answers
// empty, and the tree turns that into a corruption error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/types.h"

namespace zelk {

// Offsets of the layouts above, the one place they are spelt out. n is the
// page's num_pairs or num_keys, i an entry; `key_offsets` is 1 when the keys
// have end offsets (variable width), else 0.
inline constexpr std::uint64_t kLeafHeaderBytes = 4;
inline constexpr std::uint64_t kBranchHeaderBytes = 8;
// Leaf end offsets: key i at slot i, value i at slot n * key_offsets + i.
constexpr std::uint64_t leaf_end_offset_at(std::uint64_t slot) { return kLeafHeaderBytes + 4 * slot; }
constexpr std::uint64_t leaf_data_start(std::uint64_t n, std::uint64_t key_offsets, std::uint64_t value_offsets) {
  return leaf_end_offset_at(n * (key_offsets + value_offsets));
}
constexpr std::uint64_t branch_checksum_at(std::uint64_t i) { return kBranchHeaderBytes + 16 * i; }
constexpr std::uint64_t branch_child_at(std::uint64_t n, std::uint64_t i) { return 24 + 16 * n + 8 * i; }
// End of the checksum and child arrays: where the key offsets (or keys) start.
constexpr std::uint64_t branch_children_end(std::uint64_t n) { return 32 + 24 * n; }
constexpr std::uint64_t branch_key_end_at(std::uint64_t n, std::uint64_t i) { return branch_children_end(n) + 4 * i; }
constexpr std::uint64_t branch_keys_start(std::uint64_t n, std::uint64_t key_offsets) {
  return branch_children_end(n) + 4 * n * key_offsets;
}

inline constexpr std::uint8_t kLeafPage = 1;
inline constexpr std::uint8_t kBranchPage = 2;
inline constexpr std::size_t kMaxEntriesPerPage = 0xFFFF;

// No tree of this engine is deeper: a branch has at least two children and
// a tree at most 2^64 entries. A deeper descent means a damaged file (a cycle).
inline constexpr std::size_t kMaxTreeDepth = 64;
StorageFailure tree_too_deep(PageId page);

// Counts the levels of a recursive descent for as long as it lives.
struct DepthScope {
  explicit DepthScope(std::size_t& depth) : depth_(++depth) {}
  ~DepthScope() { --depth_; }
  bool too_deep() const { return depth_ > kMaxTreeDepth; }
  DepthScope(const DepthScope&) = delete;
  DepthScope& operator=(const DepthScope&) = delete;

 private:
  std::size_t& depth_;
};

// The corruption error of one page: "<Kind> page <id> corrupted. <what>".
StorageFailure page_corrupted(bool leaf, PageId page, std::string_view what);

// Type byte of a page, or a corruption error for a page shorter than its header.
StorageResult<std::uint8_t> page_type(Bytes page, PageId id);

// The child ids of a branch page, checked against the page.
StorageResult<std::vector<PageId>> branch_child_ids(Bytes page, PageId id);

struct EntryOffsets {
  std::uint32_t key_start = 0, key_end = 0, value_start = 0, value_end = 0;
};

struct LeafEntry {
  Bytes key;
  Bytes value;
};

// Invariant (checked by open): the page holds at least one pair and its
// header and offset arrays lie inside the page.
class LeafView {
 public:
  static StorageResult<LeafView> open(Bytes page, PageId id, const TreeTypes& types);

  std::uint32_t num_pairs() const { return num_pairs_; }
  std::optional<EntryOffsets> entry_offsets(std::uint32_t i) const;
  // Whether both sides have end offsets and every one of them lies inside
  // the page in order (keys from the key-data start, then values from the
  // key-data end): then every pair lies inside the page, and walks read
  // them with entry_offsets_in_order.
  bool offsets_in_order() const;
  EntryOffsets entry_offsets_in_order(std::uint32_t i) const {
    const std::uint8_t* ends = page_.data() + leaf_end_offset_at(0);
    const auto end_at = [ends](std::uint64_t slot) { return le::load<std::uint32_t>(ends + 4 * slot); };
    const std::uint32_t ks = i == 0 ? key_data_start() : end_at(i - 1);
    const std::uint32_t vs = i == 0 ? *key_data_end_ : end_at(num_pairs_ + i - 1);
    return EntryOffsets{ks, end_at(i), vs, end_at(num_pairs_ + i)};
  }
  std::optional<LeafEntry> entry(std::uint32_t i) const;
  std::optional<Bytes> key(std::uint32_t i) const;
  std::uint32_t key_data_start() const;
  std::optional<std::uint32_t> key_data_end() const { return key_data_end_; }
  std::optional<std::uint32_t> total_length() const;
  // Key and value bytes of pairs [start, end), offsets not counted.
  std::optional<std::uint64_t> length_of_pairs(std::uint32_t start, std::uint32_t end) const;
  // Binary search: the index of an equal key (found) or the insertion point;
  // a key outside the page is a corruption error.
  struct Search { std::uint32_t index; bool found; };
  StorageResult<Search> search(Bytes query) const;

  Bytes page() const { return page_; }
  PageId page_id() const { return id_; }
  const TreeTypes& types() const { return *types_; }
  // A corruption error of this page.
  StorageFailure corrupted(std::string_view what) const { return page_corrupted(true, id_, what); }
  StorageFailure bad_entry(std::uint32_t i) const;

 private:
  LeafView(Bytes page, PageId id, const TreeTypes& types, std::uint32_t n)
      : page_(page), id_(id), types_(&types), num_pairs_(n), key_data_end_(find_key_data_end()) {}
  std::optional<std::uint32_t> word(std::size_t at) const;
  std::optional<std::uint32_t> find_key_data_end() const;

  Bytes page_;
  PageId id_;
  const TreeTypes* types_;
  std::uint32_t num_pairs_;
  // Every entry's offsets need it; read once per view.
  std::optional<std::uint32_t> key_data_end_;
};

// Invariant (checked by open): at least one key, and the checksum, child and
// key-offset arrays lie inside the page.
class BranchView {
 public:
  static StorageResult<BranchView> open(Bytes page, PageId id, const TreeTypes& types);

  std::uint32_t num_keys() const { return num_keys_; }
  std::optional<Bytes> key(std::uint32_t i) const;
  std::optional<PageId> child_page(std::uint32_t i) const;
  std::optional<Checksum> child_checksum(std::uint32_t i) const;
  struct Child { std::uint32_t index; PageId page; };
  // The first child whose key is not less than the query, else child n.
  StorageResult<Child> child_for_key(Bytes query) const;
  // End of the last key: the used length.
  std::optional<std::uint32_t> end_of_keys() const;

  PageId page_id() const { return id_; }
  StorageFailure corrupted(std::string_view what) const { return page_corrupted(false, id_, what); }

 private:
  BranchView(Bytes page, PageId id, const TreeTypes& types, std::uint32_t n) : page_(page), id_(id), types_(&types), num_keys_(n) {}

  Bytes page_;
  PageId id_;
  const TreeTypes* types_;
  std::uint32_t num_keys_;
};

// The layout check applied before a page is hashed: the used length of a
// leaf or branch, or the corruption error whose text names the fault.
StorageResult<std::uint32_t> checked_used_length(Bytes page, PageId id, const TreeTypes& types);

// Page sizes of the layout, as 64-bit numbers so that oversize is visible.
std::uint64_t leaf_size(const TreeTypes& types, std::uint64_t pairs, std::uint64_t key_bytes, std::uint64_t value_bytes);
std::uint64_t branch_size(const TreeTypes& types, std::uint64_t keys, std::uint64_t key_bytes);

}  // namespace zelk
