#pragma once

// In-place editors of node pages allocated since the last commit. The
// callers hold the only handle to the page buffer and have checked the room;
// every check here guards such an invariant and ends the process when broken.

#include <cstdint>
#include <span>

#include "zelk/src/tree_store/node_page.h"
#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/types.h"

namespace zelk {

// Edits one leaf where it lies. After an edit the page equals, up to its used
// length, the leaf that LeafWriter would build from the same pairs.
class LeafEditor {
 public:
  // `page` is the whole page; its type byte must be 1.
  LeafEditor(std::span<std::uint8_t> page, const TreeTypes& types);

  // Inserts a new pair at position i (0..n), or with `overwrite` replaces the
  // value of pair i, whose key equals `key`.
  void insert(std::uint32_t i, bool overwrite, Bytes key, Bytes value);
  // Removes pair i; the leaf keeps at least one pair.
  void remove(std::uint32_t i);

 private:
  std::uint32_t num_pairs() const;
  LeafView view() const;
  static EntryOffsets offsets(const LeafView& view, std::uint32_t i);
  void add_to_key_end(std::uint32_t j, std::int64_t delta);
  void add_to_value_end(std::uint32_t j, std::int64_t delta);
  void move(std::uint64_t from, std::uint64_t to, std::uint64_t length);

  std::span<std::uint8_t> page_;
  const TreeTypes& types_;
  std::uint32_t kv_, vv_, e_;  // variable key side, variable value side, offset bytes per pair
};

// Whether a pair fits into the leaf without rebuilding it. `order` is the
// page's order; on a multi-page leaf a new pair only goes at the end.
bool leaf_has_room_in_place(const LeafView& leaf, std::uint8_t order, std::uint32_t i, bool overwrite,
                            std::uint64_t key_len, std::uint64_t value_len);

// Whether the leaf's end offsets rise from the start of its data to its end
// inside the page, as LeafEditor needs. Every leaf this engine writes has
// them so; a page of a damaged file may not.
bool leaf_offsets_ordered(const LeafView& leaf);

// Rewrites child references of a branch where it lies.
class BranchEditor {
 public:
  // `page` is the whole page; its type byte must be 2.
  explicit BranchEditor(std::span<std::uint8_t> page);
  void write_child(std::uint32_t i, PageId page, Checksum checksum);

 private:
  std::span<std::uint8_t> page_;
};

}  // namespace zelk
