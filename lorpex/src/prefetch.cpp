/*
 * Advises the kernel to load stored index pages ahead of use, within a byte budget taken from an
 * environment variable. prefetch_index goes through the upper layers from the top down, advising
 * links and collecting item ids, and these ids then seed a breadth-first pass over layer 0 that
 * advises the items it newly reaches. One Advisor serves both phases and tells them when to stop.
 * A failed madvise is logged and ends the work without an error, while LMDB and decoding errors
 * are returned.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <limits>

#include "common/try.h"
#include "lorpex/src/key.h"
#include "lorpex/src/log.h"
#include "lorpex/src/node.h"
#include "lorpex/src/reader.h"

namespace lorpex {
namespace {

std::uintptr_t page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Advises the pages of stored values within a byte budget. Each value's own bytes, widened to
// whole pages and clipped to LMDB's map, are advised; values outside the map are skipped.
class Advisor {
 public:
  Advisor(const Transaction& txn, std::uint64_t budget) : remaining_(budget) {
    MDB_envinfo info{};
    mdb_env_info(mdb_txn_env(txn.raw()), &info);
    map_begin_ = reinterpret_cast<std::uintptr_t>(info.me_mapaddr);
    map_end_ = map_begin_ + info.me_mapsize;
  }

  // Stops once the rest could not pay for another range as large as the largest so far. With 20480
  // bytes and ranges of 8192, two are advised and the remaining 4096 ends the work. Before the
  // first advice largest_ is 0, so this is false.
  bool exhausted() const { return remaining_ < largest_; }
  bool failed() const { return failed_; }

  // The charge is the widened range, not the value's length, so two small values on the same page
  // are each charged for that page.
  void advise(Bytes value) {
    PageRange range = advice_range(reinterpret_cast<std::uintptr_t>(value.data()), value.size(),
                                   page_size(), map_begin_, map_end_);
    if (range.length == 0) return;
    if (madvise(reinterpret_cast<void*>(range.begin), range.length, MADV_WILLNEED) != 0) {
      // errno is passed on at once, before a later call can change it.
      report(errno);
      return;
    }
    largest_ = std::max<std::uint64_t>(largest_, range.length);
    // Stops at zero, since a range larger than the rest would make the unsigned subtraction wrap.
    remaining_ = remaining_ > range.length ? remaining_ - range.length : 0;
  }

 private:
  void report(int code) {
    failed_ = true;
    std::string e = IndexError(IndexError::Io{code}).debug();
    LogField field{"e", e};
    log_event(LogLevel::Warn, "lorpex::reader", "", std::span(&field, 1));
  }

  std::uint64_t remaining_;
  std::uint64_t largest_ = 0;
  std::uintptr_t map_begin_ = 0;
  std::uintptr_t map_end_ = 0;
  bool failed_ = false;
};

// The links of every item on one upper layer, in key order; adds the items to `taken`.
std::expected<void, IndexError> advise_layer(const Transaction& txn, Database database,
                                             std::size_t level, Advisor& advisor, Bitmap& taken) {
  ASSIGN_OR_RETURN(Cursor cursor, Cursor::open(txn, database));
  for (bool first = true;; first = false) {
    ASSIGN_OR_RETURN(auto entry, first ? cursor.first() : cursor.next());
    if (!entry || advisor.exhausted() || advisor.failed()) return {};
    ASSIGN_OR_RETURN(NodeKey key, decode_node_key(entry->key));
    if (key.layer == level) {
      advisor.advise(entry->value);
      taken.add(key.item);
    }
  }
}

// Breadth first over layer 0 from the items taken on the upper layers.
std::expected<void, IndexError> advise_layer_zero(const Transaction& txn, Database database,
                                                  std::uint16_t index, Advisor& advisor,
                                                  Bitmap& taken) {
  std::deque<std::uint32_t> queue;
  // The ids are copied to a queue because `taken` grows during the walk.
  for (std::uint32_t id : bitmap_ids(taken)) queue.push_back(id);
  while (!queue.empty() && !advisor.exhausted() && !advisor.failed()) {
    std::uint32_t id = queue.front();
    queue.pop_front();
    EncodedKey links_key = encode_node_key(NodeKey::links(index, id, 0));
    ASSIGN_OR_RETURN(auto value, get(txn, database, links_key));
    if (!value) continue;
    ASSIGN_OR_RETURN(Node node, decode_node(*value));
    const auto* links = std::get_if<LinksNode>(&node);
    if (links == nullptr) continue;
    for (std::uint32_t n : links->links) {
      // addChecked is false for an id already in the set, so an item enters the queue at most once
      // and cycles among the links cannot keep the walk going.
      if (!taken.addChecked(n)) continue;
      EncodedKey item_key = encode_node_key(NodeKey::item_key(index, n));
      ASSIGN_OR_RETURN(auto item, get(txn, database, item_key));
      if (!item) continue;
      advisor.advise(*item);
      // A failure leaves at once, whereas the budget is checked between queue entries, so the
      // neighbours of one item are handled together.
      if (advisor.failed()) return {};
      queue.push_back(n);
    }
  }
  return {};
}

}  // namespace

// Rounds the start down and the end up to whole pages, then clips both to the map. With 4096-byte
// pages, a value at 4000 of length 200 spans 0 to 8192, because it crosses the boundary at 4096.
PageRange advice_range(std::uintptr_t value, std::size_t length, std::uintptr_t page_size,
                       std::uintptr_t map_begin, std::uintptr_t map_end) {
  std::uintptr_t begin = std::max(value - value % page_size, map_begin);
  std::uintptr_t end = std::min((value + length + page_size - 1) / page_size * page_size, map_end);
  // An empty range has length 0, which advise() takes as nothing to do.
  if (value < map_begin || value >= map_end || begin >= end) return {};
  return {begin, end - begin};
}

// Accepts decimal digits after at most one plus sign. Null, empty, malformed or overflowing text
// gives 0, which turns prefetching off.
std::uint64_t parse_prefetch_budget(const char* text) {
  if (text == nullptr) return 0;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. For 18446744073709551615 the last
    // digit 5 still fits; a last digit of 6 would return 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<void, IndexError> prefetch_index(const Transaction& txn, Database database,
                                               std::size_t dimensions, std::size_t max_level,
                                               std::uint16_t index) {
  std::uint64_t budget = parse_prefetch_budget(std::getenv("LORPEX_READER_PREFETCH_MEMORY"));
  // A budget below one page is treated as none, and without upper layers there would be no items
  // to seed the pass over layer 0.
  if (budget < page_size() || max_level == 0) return {};
  Advisor advisor(txn, budget);
  Bitmap taken;
  // Ends after layer 1, so the unsigned level never goes below 0.
  for (std::size_t level = max_level; level >= 1; --level) {
    RETURN_IF_ERROR(advise_layer(txn, database, level, advisor, taken));
    if (advisor.exhausted() || advisor.failed()) return {};
  }
  return advise_layer_zero(txn, database, index, advisor, taken);
}

}  // namespace lorpex
