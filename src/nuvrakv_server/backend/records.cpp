/*
 * Does the record-level work behind strings, deadlines, counters, hashes and lists, on a table
 * whose transaction the caller has opened. A list is one meta record with the bounds head and tail
 * plus one record per element, so pushes and pops move a bound and touch only the elements beside
 * it. An error from the table is passed up at once, which can leave earlier changes of the same
 * call in the table; nothing here takes them back.
 */
#include "src/nuvrakv_server/backend/records.h"

#include <algorithm>

#include "common/try.h"

namespace nuvrakv::backend {
namespace {

// Removes every record under `prefix` that passes `owns`; whether any was.
BackendResult<bool> remove_owned(WriteTable& table, std::string_view prefix, bool (*owns)(std::string_view)) {
  // The keys are gathered before the first removal, so the table is not changed while it is being
  // walked.
  ASSIGN_OR_RETURN(auto keys, owned_keys(table, prefix, owns));
  for (const std::string& key : keys) RETURN_IF_ERROR(table.remove(key));
  return !keys.empty();
}

}  // namespace

// Each kind of record is removed into its own variable before the answers are joined. Joining the
// calls themselves with || would stop at the first true and leave the other kinds behind.
BackendResult<bool> delete_key_records(WriteTable& table, std::string_view key) {
  ASSIGN_OR_RETURN(bool held, table.remove(key));
  RETURN_IF_ERROR(table.remove(expiry_key(key)));
  ASSIGN_OR_RETURN(bool list, remove_owned(table, list_prefix(key), is_list_rest));
  // Field names may hold ":", so every record under the prefix is a field.
  ASSIGN_OR_RETURN(bool hash, remove_owned(table, hash_prefix(key), nullptr));
  ASSIGN_OR_RETURN(bool set, remove_owned(table, set_prefix(key), is_set_rest));
  return held || list || hash || set;
}

BackendResult<bool> expire_if_passed(WriteTable& table, std::string_view key, std::uint64_t now) {
  ASSIGN_OR_RETURN(auto deadline, read_deadline(table, key));
  // A deadline equal to `now` has passed: with deadline 1000 the key stays at 999 and goes at
  // 1000. The answer is true even when the deadline was the key's last record.
  if (!deadline_passed(deadline, now)) return false;
  RETURN_IF_ERROR(delete_key_records(table, key));
  return true;
}

BackendResult<void> store_string(WriteTable& table, std::string_view key, std::string_view stored) {
  // Only the bare record and the deadline are touched; list, hash or set records under the same
  // key stay.
  RETURN_IF_ERROR(table.insert(key, stored));
  return clear_deadline(table, key);
}

BackendResult<void> clear_deadline(WriteTable& table, std::string_view key) {
  // When the table holds no deadlines the removal would find nothing, so the lookup is saved.
  if (!table.holds_no_deadlines()) RETURN_IF_ERROR(table.remove(expiry_key(key)));
  return {};
}

BackendResult<StringProbe> probe_string(ReadTable& table, std::string_view key) {
  // Nothing is compared with a clock here: a value whose deadline has passed is still returned,
  // and the caller has to check the deadline.
  ASSIGN_OR_RETURN(auto deadline, read_deadline(table, key));
  ASSIGN_OR_RETURN(auto value, table.get(key));
  return StringProbe{deadline, std::move(value)};
}

BackendResult<std::vector<std::optional<std::string>>> read_records(ReadTable& table,
                                                                    const std::vector<std::string>& record_keys) {
  std::vector<std::optional<std::string>> values;
  values.reserve(record_keys.size());
  for (const std::string& key : record_keys) {
    ASSIGN_OR_RETURN(auto value, table.get(key));
    // An absent record takes up a slot too, so values[i] belongs to record_keys[i].
    values.push_back(std::move(value));
  }
  return values;
}

BackendResult<std::uint64_t> remove_records(WriteTable& table, const std::vector<std::string>& record_keys) {
  std::uint64_t removed = 0;
  for (const std::string& key : record_keys) {
    // A key listed twice counts once, since its second removal finds nothing.
    ASSIGN_OR_RETURN(bool was, table.remove(key));
    removed += was ? 1 : 0;
  }
  return removed;
}

BackendError counter_overflow() { return BackendError::message("increment or decrement would overflow"); }

// Only computes; storing the result is left to the caller. For example, old "10" with delta -3
// gives 7, and an absent old with delta 5 gives 5.
BackendResult<std::int64_t> step_counter(std::string_view name, const std::optional<std::string>& old,
                                         std::int64_t delta) {
  std::int64_t current = 0;
  if (old) {
    auto parsed = parse_signed_decimal(*old);
    if (!parsed) return std::unexpected(BackendError::InvalidInteger{std::string(name), *old});
    current = *parsed;
  }
  std::int64_t next = 0;
  // The builtin reports a sum that does not fit; a plain signed addition would be undefined
  // behaviour there.
  if (__builtin_add_overflow(current, delta, &next)) return std::unexpected(counter_overflow());
  return next;
}

BackendResult<std::vector<std::pair<std::string, std::string>>> hash_fields(ReadTable& table, std::string_view key) {
  const std::string prefix = hash_prefix(key);
  std::vector<std::pair<std::string, std::string>> fields;
  RETURN_IF_ERROR(table.walk_prefix(prefix, [&](std::string& record, std::string& value) {
    // Cutting the prefix off the record key leaves the field name.
    fields.emplace_back(record.substr(prefix.size()), std::move(value));
    return Walk::Continue;
  }));
  return fields;
}

// "3:7" gives head 3 and tail 7, "x:7" gives 0 and 7, while "3" and "1:2:3" give nothing.
std::optional<ListMeta> parse_list_meta(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return ListMeta{parse_signed_decimal(text.substr(0, colon)).value_or(0),
                  parse_signed_decimal(text.substr(colon + 1)).value_or(0)};
}

std::string format_list_meta(ListMeta meta) { return std::to_string(meta.head) + ":" + std::to_string(meta.tail); }

// Negative positions count from the end, and `stop` is inclusive while the window's end is not.
// For length 5, (-2, -1) gives [3, 5), (1, 100) gives [1, 5), and (0, -9) is empty.
ListWindow list_window(std::int64_t length, std::int64_t start, std::int64_t stop) {
  if (length <= 0) return {};
  const std::int64_t first = start < 0 ? std::max<std::int64_t>(length + start, 0) : std::min(start, length);
  // `stop` is capped at length - 1 before the 1 is added, so even the largest stop cannot
  // overflow.
  const std::int64_t end = stop < 0 ? std::max<std::int64_t>(length + stop + 1, 0) : std::min(stop, length - 1) + 1;
  if (first >= end) return {};
  return {first, end};
}

// The bounds are read and rewritten in one descent, before the elements go
// in beside them.
BackendResult<std::int64_t> push_elements(WriteTable& table, std::string_view key, ListEnd end,
                                          const std::vector<std::string>& stored) {
  // Pushing a and b to the left of bounds 0:2 stores bounds -2:2, then a at -1 and b at -2, and
  // returns 4. `text` is declared out here because the update callback returns a view of it, which
  // must outlive the callback.
  ListMeta before;
  ListMeta after;
  std::string text;
  RETURN_IF_ERROR(table.update(list_meta_key(key), [&](std::optional<std::string_view> old) {
    // A missing or unusable meta record starts the list at bounds 0:0.
    if (old) before = parse_list_meta(*old).value_or(ListMeta{});
    after = before;
    const auto count = static_cast<std::int64_t>(stored.size());
    if (end == ListEnd::Right) {
      after.tail += count;
    } else {
      after.head -= count;
    }
    text = format_list_meta(after);
    return std::optional<std::string_view>(text);
  }));
  // Starts again from the old bounds and steps towards the new ones already stored, so each
  // element lands on an index inside them.
  ListMeta meta = before;
  for (const std::string& element : stored) {
    const std::int64_t index = end == ListEnd::Right ? meta.tail++ : --meta.head;
    RETURN_IF_ERROR(table.insert(list_element_key(key, index), element));
  }
  return after.length();
}

// The result is the index in the element's record key, not a distance from the front. With head -2
// and tail 3, index -1 becomes 4 and then record index 2, the last element.
std::optional<std::int64_t> element_index(const ListMeta& meta, std::int64_t index) {
  const std::int64_t length = meta.length();
  if (length <= 0) return std::nullopt;
  if (index < 0) index += length;
  if (index < 0 || index >= length) return std::nullopt;
  return meta.head + index;
}

BackendResult<std::optional<std::vector<std::string>>> pop_elements(WriteTable& table, std::string_view key,
                                                                    ListEnd end, std::uint64_t count) {
  ASSIGN_OR_RETURN(auto found, read_list_meta(table, key));
  if (!found) return std::nullopt;
  ListMeta meta = *found;
  std::vector<std::string> popped;
  // Rounds count steps of the bound, so an index without a record uses up a round but yields no
  // element.
  for (std::uint64_t round = 0; round < count && meta.head < meta.tail; ++round) {
    // `tail` is one past the last element, so it moves before it is used, while `head` is used
    // first and then moves.
    const std::int64_t index = end == ListEnd::Left ? meta.head++ : --meta.tail;
    const std::string record = list_element_key(key, index);
    ASSIGN_OR_RETURN(auto element, table.get(record));
    if (!element) continue;
    RETURN_IF_ERROR(table.remove(record));
    popped.push_back(std::move(*element));
  }
  if (meta.head < meta.tail) {
    RETURN_IF_ERROR(table.insert(list_meta_key(key), format_list_meta(meta)));
  } else {
    RETURN_IF_ERROR(table.remove(list_meta_key(key)));
  }
  return popped;
}

// Unlike delete_key_records, this leaves the key's deadline and its other kinds of records in
// place.
BackendResult<void> remove_list_records(WriteTable& table, std::string_view key) {
  RETURN_IF_ERROR(remove_owned(table, list_prefix(key), is_list_rest));
  return {};
}

}  // namespace nuvrakv::backend
