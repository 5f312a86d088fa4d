#pragma once

// Page holders and value guards: how the tree hands out key and value bytes
// without copying them. A guard keeps its page's bytes valid while it lives.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/page_store.h"
#include "zelk/src/tree_store/types.h"

namespace zelk {

// The page a guard or a range position holds.
//   Shared:   a read-only page of the page store.
//   Writable: a page allocated since the last commit, lent by the write buffer.
//   Owned:    a private copy of some bytes.
//   Detached: the bytes of a page that has already been freed (its id is
//             meaningless); read and released like Shared.
class NodePage {
 public:
  struct Shared { PageRef page; };
  struct Writable { PageMutRef page; };
  struct Owned { std::vector<std::uint8_t> bytes; };
  struct Detached { PageRef page; };
  using Value = std::variant<Shared, Writable, Owned, Detached>;

  NodePage(Value value) : value_(std::move(value)) {}
  Bytes bytes() const;
  bool is_writable() const { return std::holds_alternative<Writable>(value_); }
  PageMutRef* writable() { return std::get_if<Writable>(&value_) ? &std::get<Writable>(value_).page : nullptr; }

 private:
  Value value_;
};

// What releasing a guard does besides releasing its page. RemoveEntry
// completes a delete done in place: the pair leaves its leaf only now. It
// carries both widths of its own tree.
struct RemoveEntry {
  std::optional<std::uint32_t> fixed_key_width;
  std::optional<std::uint32_t> fixed_value_width;
  std::uint32_t position = 0;
};

// A borrowed view of bytes [offset, offset + len) of a page. Move-only;
// release it before the next change of the same tree.
class ValueGuard {
 public:
  ValueGuard(NodePage page, std::size_t offset, std::size_t len, std::optional<RemoveEntry> drop_action = std::nullopt);
  ValueGuard(ValueGuard&& other) noexcept;
  ValueGuard& operator=(ValueGuard&& other) noexcept;
  ValueGuard(const ValueGuard&) = delete;
  ValueGuard& operator=(const ValueGuard&) = delete;
  ~ValueGuard();

  static ValueGuard owned(std::vector<std::uint8_t> bytes);

  Bytes value() const { return page_->bytes().subspan(offset_, len_); }
  // The bytes as text; a corruption error when they are not UTF-8.
  StorageResult<std::string_view> as_str() const { return str_from_stored_bytes(value()); }
  // Copies the text out and releases the guard.
  static StorageResult<std::optional<std::string>> to_owned_string(std::optional<ValueGuard> guard);
  const NodePage& page() const { return *page_; }
  bool removes_entry() const { return drop_action_.has_value(); }

 private:
  void release();

  std::optional<RemoveEntry> drop_action_;
  std::optional<NodePage> page_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
};

// The writable bytes of a value just inserted, inside a page of the running
// write transaction. Release it before the next change of the same tree.
class ValueGuardMut {
 public:
  ValueGuardMut(PageMutRef page, std::size_t offset, std::size_t len) : page_(std::move(page)), offset_(offset), len_(len) {}
  std::span<std::uint8_t> value() { return page_.bytes_mut().subspan(offset_, len_); }
  Bytes value() const { return page_.bytes().subspan(offset_, len_); }
  PageId page_id() const { return page_.page_id(); }

 private:
  PageMutRef page_;
  std::size_t offset_;
  std::size_t len_;
};

}  // namespace zelk
