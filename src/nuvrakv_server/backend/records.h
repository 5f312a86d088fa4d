#pragma once

// Record work of strings, deadlines, hashes, lists and sets: the pieces
// DataStore's operations run inside `Backend::read` or `Backend::write`.
// Each function works on an open table of one transaction and sees stored
// texts only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/nuvrakv_server/backend/backend_error.h"
#include "src/nuvrakv_server/backend/decimal.h"
#include "src/nuvrakv_server/backend/key_layout.h"
#include "src/nuvrakv_server/backend/record_table.h"

namespace nuvrakv {

// Which end of a list a push or pop works at.
enum class ListEnd : std::uint8_t { Left, Right };

}  // namespace nuvrakv

namespace nuvrakv::backend {

// The key's deadline in ms; absent without a record, or when it is 0 or not
// an unsigned decimal (such a key never expires).
template <class Table>
BackendResult<std::optional<std::uint64_t>> read_deadline(Table& table, std::string_view key) {
  if (table.holds_no_deadlines()) return std::nullopt;
  auto stored = table.get(expiry_key(key));
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::nullopt;
  auto deadline = parse_unsigned_decimal(**stored);
  if (!deadline || *deadline == 0) return std::nullopt;
  return deadline;
}

inline bool deadline_passed(std::optional<std::uint64_t> deadline, std::uint64_t now) {
  return deadline && now >= *deadline;
}

// Removes the key's string, deadline, list, hash and set records (never its
// stream records); whether anything but the deadline was there.
BackendResult<bool> delete_key_records(WriteTable& table, std::string_view key);

// Deletes the key whole when its deadline, read here, has passed.
BackendResult<bool> expire_if_passed(WriteTable& table, std::string_view key, std::uint64_t now);

// Stores a string value and clears its deadline.
BackendResult<void> store_string(WriteTable& table, std::string_view key, std::string_view stored);
// Removes the key's deadline record, if the state may hold any.
BackendResult<void> clear_deadline(WriteTable& table, std::string_view key);

// What a read of one key's bare record and deadline finds in one snapshot.
struct StringProbe {
  std::optional<std::uint64_t> deadline;
  std::optional<std::string> value;
};
BackendResult<StringProbe> probe_string(ReadTable& table, std::string_view key);

// The records of `record_keys` in one snapshot, in order; absent where
// there is none.
BackendResult<std::vector<std::optional<std::string>>> read_records(ReadTable& table,
                                                                    const std::vector<std::string>& record_keys);

// Removes the records of `record_keys`; how many were there.
BackendResult<std::uint64_t> remove_records(WriteTable& table, const std::vector<std::string>& record_keys);

// The refusal of a counter step whose result leaves the signed 64-bit range.
BackendError counter_overflow();

// The counter `name` (a key, or key ":" field) holding `old` (absent reads
// as 0) after adding `delta`: InvalidInteger when `old` is no signed
// decimal, counter_overflow() when the sum does not fit.
BackendResult<std::int64_t> step_counter(std::string_view name, const std::optional<std::string>& old,
                                         std::int64_t delta);

// The keys of the records under `prefix` whose rest passes `owns` (all when
// null), in key order.
template <class Table>
BackendResult<std::vector<std::string>> owned_keys(Table& table, std::string_view prefix,
                                                   bool (*owns)(std::string_view rest)) {
  std::vector<std::string> keys;
  auto walked = table.walk_prefix(prefix, [&](std::string& key, std::string&) {
    if (!owns || owns(std::string_view(key).substr(prefix.size()))) keys.push_back(std::move(key));
    return Walk::Continue;
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return keys;
}

// The member cipher texts of set `key`, in key order.
template <class Table>
BackendResult<std::vector<std::string>> set_member_ciphers(Table& table, std::string_view key) {
  const std::string prefix = set_prefix(key);
  std::vector<std::string> members;
  auto walked = table.walk_prefix(prefix, [&](std::string& record_key, std::string&) {
    std::string_view rest = std::string_view(record_key).substr(prefix.size());
    if (is_set_rest(rest)) members.emplace_back(rest);
    return Walk::Continue;
  });
  if (!walked) return std::unexpected(std::move(walked).error());
  return members;
}

// The fields of hash `key` and their stored values, in key order.
BackendResult<std::vector<std::pair<std::string, std::string>>> hash_fields(ReadTable& table, std::string_view key);

// A list's bounds: elements at head <= i < tail.
struct ListMeta {
  std::int64_t head = 0;
  std::int64_t tail = 0;
  // Bounds read from a damaged record may be far apart; the difference
  // wraps instead of overflowing, and a negative length reads as empty.
  std::int64_t length() const {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(tail) - static_cast<std::uint64_t>(head));
  }
};

// head ":" tail; absent unless there are exactly two pieces (an unreadable
// piece counts as 0).
std::optional<ListMeta> parse_list_meta(std::string_view text);
std::string format_list_meta(ListMeta meta);

// The list's bounds; absent without a meta record or without usable bounds.
template <class Table>
BackendResult<std::optional<ListMeta>> read_list_meta(Table& table, std::string_view key) {
  auto stored = table.get(list_meta_key(key));
  if (!stored) return std::unexpected(std::move(stored).error());
  if (!*stored) return std::nullopt;
  return parse_list_meta(**stored);
}

// Positions [first, end) of a list of `length` for LRANGE's start and stop.
struct ListWindow {
  std::int64_t first = 0;
  std::int64_t end = 0;
};
ListWindow list_window(std::int64_t length, std::int64_t start, std::int64_t stop);

// The stored elements of the window, in order; missing records are skipped.
template <class Table>
BackendResult<std::vector<std::string>> read_list_window(Table& table, std::string_view key, std::int64_t start,
                                                         std::int64_t stop) {
  std::vector<std::string> elements;
  auto meta = read_list_meta(table, key);
  if (!meta) return std::unexpected(std::move(meta).error());
  if (!*meta) return elements;
  const ListWindow window = list_window((*meta)->length(), start, stop);
  for (std::int64_t i = window.first; i < window.end; ++i) {
    auto element = table.get(list_element_key(key, (*meta)->head + i));
    if (!element) return std::unexpected(std::move(element).error());
    if (*element) elements.push_back(std::move(**element));
  }
  return elements;
}

// Appends (Right) or prepends (Left, each element in turn becoming the
// first) and writes the bounds; the new length.
BackendResult<std::int64_t> push_elements(WriteTable& table, std::string_view key, ListEnd end,
                                          const std::vector<std::string>& stored);

// The position of LINDEX/LSET's index in a list of `meta`, or absent when
// it lies outside.
std::optional<std::int64_t> element_index(const ListMeta& meta, std::int64_t index);

// Up to `count` stored elements from one end, in popping order, and the
// bounds written back (the meta record removed once the list is empty);
// absent when there is no list.
BackendResult<std::optional<std::vector<std::string>>> pop_elements(WriteTable& table, std::string_view key,
                                                                    ListEnd end, std::uint64_t count);

// Removes the list's own meta and element records.
BackendResult<void> remove_list_records(WriteTable& table, std::string_view key);

}  // namespace nuvrakv::backend
