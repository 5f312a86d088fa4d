/*
 * Lends out key and value bytes that lie inside a tree page, and ends the loan by releasing the
 * page. A guard can also carry a pending removal, which runs on its writable page just before that
 * page is let go, whether by destruction or by move assignment. Moving a guard hands over both
 * page and removal, so the removal runs once.
 */
#include "zelk/src/tree_store/value_guard.h"

#include <exception>

#include "zelk/src/tree_store/page_editors.h"

namespace zelk {

Bytes NodePage::bytes() const {
  return std::visit(
      [](const auto& v) -> Bytes {
        using T = std::decay_t<decltype(v)>;
        // The other alternatives all hold a `page` member, so they share one branch.
        if constexpr (std::is_same_v<T, Owned>) {
          return v.bytes;
        } else {
          return v.page.bytes();
        }
      },
      value_);
}

ValueGuard::ValueGuard(NodePage page, std::size_t offset, std::size_t len, std::optional<RemoveEntry> drop_action)
    : drop_action_(drop_action), page_(std::move(page)), offset_(offset), len_(len) {
  // Checks go through the member, since the parameter has been moved from.
  ZELK_ASSERT(offset_ + len_ <= page_->bytes().size());
  if (drop_action_) ZELK_ASSERT(page_->is_writable());
}

// A moved-from optional stays engaged, so the exchange with nullopt is what keeps the source's
// destructor from removing the entry again.
ValueGuard::ValueGuard(ValueGuard&& other) noexcept
    : drop_action_(std::exchange(other.drop_action_, std::nullopt)),
      page_(std::exchange(other.page_, std::nullopt)),
      offset_(other.offset_),
      len_(other.len_) {}

ValueGuard& ValueGuard::operator=(ValueGuard&& other) noexcept {
  if (this != &other) {
    // This guard's own pending removal must run before its page is replaced.
    release();
    drop_action_ = std::exchange(other.drop_action_, std::nullopt);
    page_ = std::exchange(other.page_, std::nullopt);
    offset_ = other.offset_;
    len_ = other.len_;
  }
  return *this;
}

ValueGuard::~ValueGuard() { release(); }

ValueGuard ValueGuard::owned(std::vector<std::uint8_t> bytes) {
  const std::size_t len = bytes.size();
  return ValueGuard(NodePage(NodePage::Owned{std::move(bytes)}), 0, len);
}

void ValueGuard::release() {
  if (drop_action_ && page_) {
    const RemoveEntry action = *drop_action_;
    drop_action_.reset();
    PageMutRef* page = page_->writable();
    if (page == nullptr) {
      if (std::uncaught_exceptions() == 0) panic("RemoveEntry guard over a page that is not writable");
    } else {
      // The entry is removed by position, so no key order is given.
      const TreeTypes types{action.fixed_key_width, action.fixed_value_width, nullptr, false};
      LeafEditor(page->bytes_mut(), types).remove(action.position);
    }
  }
  page_.reset();
}

StorageResult<std::optional<std::string>> ValueGuard::to_owned_string(std::optional<ValueGuard> guard) {
  if (!guard) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string_view text, guard->as_str());
  // The text points into the guard's page and must be copied before the reset below.
  std::string out(text);
  guard.reset();
  return std::optional<std::string>(std::move(out));
}

}  // namespace zelk
