// Lists: a meta record "L:" key ":_meta" with the bounds head:tail and one
// record per element at head <= i < tail, the element enciphered.

#include "common/try.h"
#include "src/nuvrakv_server/backend/backend.h"

namespace nuvrakv {
namespace {

using backend::ListMeta;
using backend::ReadTable;
using backend::WriteTable;

// The position of LINDEX/LSET's index in a list of `meta`, or absent when
// it lies outside.
std::optional<std::int64_t> element_index(const ListMeta& meta, std::int64_t index) {
  const std::int64_t length = meta.length();
  if (length <= 0) return std::nullopt;
  // A negative index counts from the end. With bounds -2:3 the length is 5, so index -1 becomes 4
  // and gives position 2, the last element; -6 becomes -1 and is absent.
  if (index < 0) index += length;
  if (index < 0 || index >= length) return std::nullopt;
  return meta.head + index;
}

// Absent means there is no list, while a count of 0 on an existing list gives an empty vector. The
// bounds move in a local copy and are written once after the loop, in the same transaction as the
// removals.
BackendResult<std::optional<std::vector<std::string>>> pop_elements(WriteTable& table, const std::string& key,
                                                                    ListEnd end, std::uint64_t count) {
  ASSIGN_OR_RETURN(auto found, backend::read_list_meta(table, key));
  if (!found) return std::nullopt;
  ListMeta meta = *found;
  std::vector<std::string> popped;
  for (std::uint64_t round = 0; round < count && meta.head < meta.tail; ++round) {
    // `tail` is one past the last element, so the right end steps back before use and the left end
    // steps on after it. From 0:3, Left takes 0 and leaves 1:3; Right takes 2 and leaves 0:2.
    const std::int64_t index = end == ListEnd::Left ? meta.head++ : --meta.tail;
    const std::string record = backend::list_element_key(key, index);
    ASSIGN_OR_RETURN(auto element, table.get(record));
    // A position without a record still uses up a round, so the result may hold fewer than `count`
    // elements.
    if (!element) continue;
    RETURN_IF_ERROR(table.remove(record));
    popped.push_back(std::move(*element));
  }
  // An emptied list keeps no meta record: `llen` then reports 0 and the type probe, which looks
  // for that record, no longer finds a list.
  if (meta.head < meta.tail) {
    RETURN_IF_ERROR(table.insert(backend::list_meta_key(key), backend::format_list_meta(meta)));
  } else {
    RETURN_IF_ERROR(table.remove(backend::list_meta_key(key)));
  }
  return popped;
}

}  // namespace

asio::awaitable<BackendResult<std::vector<std::string>>> Backend::lrange(std::string key, std::int64_t start,
                                                                         std::int64_t stop) {
  co_return co_await read([&](ReadTable& t) { return backend::read_list_window(t, key, start, stop); });
}

asio::awaitable<BackendResult<std::int64_t>> Backend::rpush(std::string key, std::vector<std::string> stored) {
  co_return co_await write([&](WriteTable& t) { return backend::push_elements(t, key, ListEnd::Right, stored); });
}

asio::awaitable<BackendResult<std::int64_t>> Backend::lpush(std::string key, std::vector<std::string> stored) {
  co_return co_await write([&](WriteTable& t) { return backend::push_elements(t, key, ListEnd::Left, stored); });
}

asio::awaitable<BackendResult<std::optional<std::vector<std::string>>>> Backend::pop(std::string key, ListEnd end,
                                                                                     std::uint64_t count) {
  co_return co_await write([&](WriteTable& t) { return pop_elements(t, key, end, count); });
}

asio::awaitable<BackendResult<std::int64_t>> Backend::llen(std::string key) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<std::int64_t> {
    // The length comes from the meta record alone, without touching the elements; a missing list
    // counts as 0.
    ASSIGN_OR_RETURN(auto meta, backend::read_list_meta(t, key));
    return meta ? meta->length() : 0;
  });
}

asio::awaitable<BackendResult<std::optional<std::string>>> Backend::lindex(std::string key, std::int64_t index) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<std::optional<std::string>> {
    // Absent covers three cases: no list, an index outside it, and a position that has no record.
    ASSIGN_OR_RETURN(auto meta, backend::read_list_meta(t, key));
    if (!meta) return std::nullopt;
    const auto at = element_index(*meta, index);
    if (!at) return std::nullopt;
    return t.get(backend::list_element_key(key, *at));
  });
}

asio::awaitable<BackendResult<void>> Backend::lset(std::string key, std::int64_t index, std::string stored) {
  co_return co_await write([&](WriteTable& t) -> BackendResult<void> {
    ASSIGN_OR_RETURN(auto meta, backend::read_list_meta(t, key));
    // Both refusals come before the insert, so a refused call changes nothing, and their texts
    // tell a missing list from a bad index.
    if (!meta) return std::unexpected(BackendError::message("no such key"));
    const auto at = element_index(*meta, index);
    if (!at) return std::unexpected(BackendError::message("index out of range"));
    // Replaces the element at its position; the bounds stay the same, so the meta record needs no
    // write.
    return t.insert(backend::list_element_key(key, *at), stored);
  });
}

}  // namespace nuvrakv
