#pragma once

// The engine's B-tree handles: TreeReader (read-only, of any transaction)
// and TreeWriter (writable, of the live write transaction), with point
// lookup, last entry, range walks, page walks and checksums. One
// implementation serves every key and value type through TreeTypes.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/function_ref.h"
#include "zelk/src/tree_store/btree_iters.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/page_tracker.h"
#include "zelk/src/tree_store/types.h"
#include "zelk/src/tree_store/value_guard.h"

namespace zelk {

// Where a point lookup found its key: the leaf, held, and the value's bytes in it.
struct FoundValue {
  PageRef leaf;
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  Bytes value() const { return leaf.bytes().subspan(offset, length); }
};
// Point lookup from `page` down: where the key's value lies, or nothing.
StorageResult<std::optional<FoundValue>> tree_find_from_page(PageStore& store, const TreeTypes& types, ReadHint hint,
                                                             const PageRef& page, Bytes key);
// The same as a guard over the value.
StorageResult<std::optional<ValueGuard>> tree_get_from_page(PageStore& store, const TreeTypes& types, ReadHint hint,
                                                            const PageRef& page, Bytes key);
// The last pair below `page`.
StorageResult<RangeEntry> tree_last_entry(PageStore& store, const TreeTypes& types, ReadHint hint, PageRef page);

// The choice of TreeWriter::update: given the key's stored value (absent
// without one), the value to store, or nothing to leave the tree as it is.
using TreeDecide = FunctionRef<StorageResult<std::optional<Bytes>>(std::optional<Bytes> old)>;

// Read-only tree handle; the root page is read once, when it is made.
class TreeReader {
 public:
  static StorageResult<TreeReader> make(std::optional<TreeRoot> root, ReadHint hint, std::shared_ptr<PageStore> store,
                                        const TreeTypes& types, TxnKeepAlive keep_alive = nullptr);

  const std::optional<TreeRoot>& root() const { return root_; }
  std::uint64_t len() const { return root_ ? root_->length : 0; }
  StorageResult<std::optional<ValueGuard>> get(Bytes key) const;
  // The lookup without a guard, for callers that read the value at once.
  StorageResult<std::optional<FoundValue>> find(Bytes key) const;
  StorageResult<std::optional<RangeEntry>> last_entry() const;
  StorageResult<RangeIter> iter() const;
  StorageResult<RangeIter> range_from(Bytes start) const;
  StorageResult<RangeIter> range(std::optional<Bytes> start, std::optional<EndBound> end) const;

 private:
  TreeReader(std::optional<TreeRoot> root, std::optional<PageRef> root_page, ReadHint hint,
             std::shared_ptr<PageStore> store, const TreeTypes& types, TxnKeepAlive keep_alive);

  std::optional<TreeRoot> root_;
  std::optional<PageRef> root_page_;
  ReadHint hint_;
  std::shared_ptr<PageStore> store_;
  TreeTypes types_;
  TxnKeepAlive keep_alive_;
};

// What a write transaction shares with each of its tree handles.
struct TreeWriteContext {
  std::shared_ptr<PageStore> store;
  std::shared_ptr<FreedPageList> freed_pages;
  std::shared_ptr<PageTracker> tracker;
  // Set when a change fails part-way; the transaction may then only abort.
  std::shared_ptr<TxnFailedFlag> failed;
  TxnKeepAlive keep_alive;
};

// Writable handle of one tree in the live write transaction. Callers release
// every guard a change returned before the next change of the same tree and
// before the commit. Invariant: used by one thread at a time.
class TreeWriter {
 public:
  TreeWriter(std::optional<TreeRoot> root, const TreeTypes& types, TreeWriteContext context);

  const std::optional<TreeRoot>& root() const { return root_; }
  void set_root(std::optional<TreeRoot> root) { root_ = root; }
  std::uint64_t len() const { return root_ ? root_->length : 0; }
  const TreeTypes& types() const { return types_; }
  const TreeWriteContext& context() const { return context_; }

  // Inserts the pair or replaces the value of the key; answers the old value.
  StorageResult<std::optional<ValueGuard>> insert(Bytes key, Bytes value);
  // The same for a caller that wants neither value back: no guard is made.
  StorageResult<void> set(Bytes key, Bytes value);
  // Inserts `length` zero bytes under the key (replacing any value) and
  // answers them writable, for the caller to fill.
  StorageResult<ValueGuardMut> insert_reserved(Bytes key, std::uint32_t length);
  // Removes the key and answers its value. A pair removed in place leaves its
  // leaf only when the guard is released.
  StorageResult<std::optional<ValueGuard>> remove(Bytes key);
  // Writes a value no longer than the stored one over it, in the pages where
  // the key lies; every page on its path must be uncommitted. Nothing is
  // allocated or freed.
  StorageResult<void> overwrite_in_place(Bytes key, Bytes value);
  // Reads the key's value and stores what `decide` answers in one descent;
  // the answered bytes stay valid until this returns. A failure of `decide`
  // changes nothing. Answers whether the key was present.
  StorageResult<bool> update(Bytes key, TreeDecide decide);

  // Reads see this transaction's own changes.
  StorageResult<std::optional<ValueGuard>> get(Bytes key) const;
  StorageResult<std::optional<FoundValue>> find(Bytes key) const;
  StorageResult<TreeReader> tree_reader() const;
  StorageResult<RangeIter> iter() const;
  StorageResult<RangeIter> range_from(Bytes start) const;
  StorageResult<RangeIter> range(std::optional<Bytes> start, std::optional<EndBound> end) const;

  // The checksum of an uncommitted page after every uncommitted page below
  // it has been finalised, its new checksum written into its parent.
  StorageResult<Checksum> finalize_dirty_checksums(PageId page);
  // Finalises the tree and stores the root's checksum when the root page is
  // uncommitted; a committed root is left alone.
  StorageResult<void> finalize_root();
  // Hands every uncommitted leaf below an uncommitted page to `visitor`, writable.
  StorageResult<void> visit_fresh_leaves(PageId page, const std::function<StorageResult<void>(PageMutRef&)>& visitor);

 private:
  // A failed change poisons the transaction unless it was a refusal; a read
  // poisons it only when it met damage (an I/O failure leaves it usable).
  template <class T>
  StorageResult<T> noting_failure(StorageResult<T> result) const;
  template <class T>
  StorageResult<T> noting_damage(StorageResult<T> result) const;

  std::optional<TreeRoot> root_;
  TreeTypes types_;
  TreeWriteContext context_;
};

// Recomputes the checksums of the tree below `page` top-down: false at the
// first page whose layout check fails or whose checksum differs.
StorageResult<bool> verify_tree_checksums(PageStore& store, const TreeTypes& types, PageId page, Checksum expected);

// The stored value of a multimap key whose values live in a subtree of their
// own, 33 bytes: byte 0 = 3, then the subtree's TreeRoot in its stored form
// (packed root PageId u64, checksum u128, entry count u64).
inline constexpr std::uint8_t kSubtreeValueSetTag = 3;
std::array<std::uint8_t, 1 + TreeRoot::kSerializedSize> encode_subtree_value_set(const TreeRoot& root);

// Page walks, depth-first pre-order, children left to right; the visitor sees
// the path from the root (root first) before the page is read.
using PagePathVisitor = std::function<void(std::span<const PageId> path)>;
StorageResult<void> visit_tree_pages(PageStore& store, PageId root, const PagePathVisitor& visitor);
// The same for a multimap table: each leaf's nested value trees (whose roots
// `subtree_roots` lists for a leaf page) are walked right after the leaf,
// with paths that begin with the leaf's path.
using SubtreeRoots = std::function<StorageResult<std::vector<TreeRoot>>(const PageRef& leaf)>;
StorageResult<void> visit_multimap_tree_pages(PageStore& store, PageId root, const SubtreeRoots& subtree_roots,
                                              const PagePathVisitor& visitor);

// The release of a draining walk's retired pages: uncommitted ones are freed
// at once, the others go onto the freed-page list.
void release_retired_pages(FreedPageList& freed, PageTracker& tracker, PageStore& store, std::vector<PageId> retired);

}  // namespace zelk
