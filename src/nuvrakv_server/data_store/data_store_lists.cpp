// Lists of DataStore: a meta record "L:" key ":_meta" with the bounds
// head:tail and one record per element at head <= i < tail, the element
// enciphered.

#include "common/try.h"
#include "src/nuvrakv_server/data_store/data_store.h"

namespace nuvrakv {
namespace {

using backend::ReadTable;
using backend::WriteTable;

// The positions LREM removes among the elements equal to `element`: the
// first |count| from the left (count > 0) or the right (count < 0), or all.
std::vector<bool> positions_to_remove(const std::vector<std::string>& elements, std::int64_t count,
                                      const std::string& element, std::uint64_t& chosen) {
  std::vector<bool> remove(elements.size(), false);
  // Unsigned subtraction gives |count| without negating a signed number. Even the lowest value,
  // -2^63, works: its cast is 2^63, and 0 - 2^63 wraps to 2^63 again.
  const std::uint64_t limit =
      count == 0 ? elements.size() : count > 0 ? static_cast<std::uint64_t>(count) : 0 - static_cast<std::uint64_t>(count);
  chosen = 0;
  for (std::size_t n = 0; n < elements.size() && chosen < limit; ++n) {
    // For a negative count the scan runs from the right: with 4 elements, n = 0 looks at position
    // 3 and n = 3 at position 0. The marks always use the left-based position, so the caller need
    // not know the direction.
    const std::size_t i = count < 0 ? elements.size() - 1 - n : n;
    if (elements[i] == element) {
      remove[i] = true;
      ++chosen;
    }
  }
  return remove;
}

}  // namespace

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::lrange(std::string key, std::int64_t start,
                                                                           std::int64_t stop) {
  // start and stop go to read_list_window as the caller gave them, negative values included, and
  // only the window it returns is deciphered.
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.read(
                                       [&](ReadTable& t) { return backend::read_list_window(t, key, start, stop); }));
  co_return decrypt_values(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::rpush(std::string key, std::vector<std::string> elements) {
  // Enciphering happens outside the transaction, so the write is neither started for elements that
  // fail nor held open while the rest are enciphered.
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_values(cipher_key_, std::move(elements)));
  co_return co_await backend_.write(
      [&](WriteTable& t) { return backend::push_elements(t, key, ListEnd::Right, stored); });
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::lpush(std::string key, std::vector<std::string> elements) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_values(cipher_key_, std::move(elements)));
  co_return co_await backend_.write([&](WriteTable& t) { return backend::push_elements(t, key, ListEnd::Left, stored); });
}

asio::awaitable<BackendResult<std::optional<std::vector<std::string>>>> DataStore::pop(std::string key, ListEnd end,
                                                                                       std::uint64_t count) {
  // The pop changes the list, so it runs as a write, and that write has finished before the
  // deciphering below begins.
  CO_ASSIGN_OR_RETURN(auto popped,
                      co_await backend_.write([&](WriteTable& t) { return backend::pop_elements(t, key, end, count); }));
  if (!popped) co_return std::nullopt;
  // The pops stay committed even when an element fails to decipher.
  CO_ASSIGN_OR_RETURN(auto plain, decrypt_values(cipher_key_, std::move(*popped)));
  co_return std::optional(std::move(plain));
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::llen(std::string key) {
  co_return co_await backend_.read([&](ReadTable& t) -> BackendResult<std::int64_t> {
    ASSIGN_OR_RETURN(auto meta, backend::read_list_meta(t, key));
    // A list without a meta record counts as empty and gives 0, not an error. The length comes
    // from the bounds alone, so no element is read.
    return meta ? meta->length() : 0;
  });
}

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::lindex(std::string key, std::int64_t index) {
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.read([&](ReadTable& t) -> BackendResult<std::optional<std::string>> {
    ASSIGN_OR_RETURN(auto meta, backend::read_list_meta(t, key));
    // An absent list and an index outside the bounds both give an empty optional here, whereas
    // lset reports each as its own error.
    if (!meta) return std::nullopt;
    // Elements are keyed by their position between head and tail, not by the caller's index, so
    // the index is translated with the bounds. These must come from the same transaction as the
    // get, since a push or pop in between could move them.
    const auto at = backend::element_index(*meta, index);
    if (!at) return std::nullopt;
    return t.get(backend::list_element_key(key, *at));
  }));
  co_return decrypt_optional(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<void>> DataStore::lset(std::string key, std::int64_t index, std::string element) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(element)));
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<void> {
    ASSIGN_OR_RETURN(auto meta, backend::read_list_meta(t, key));
    // The missing list is tested first, both because *meta is needed for the next step and so that
    // the caller can tell it from a bad index.
    if (!meta) return std::unexpected(BackendError::message("no such key"));
    const auto at = backend::element_index(*meta, index);
    if (!at) return std::unexpected(BackendError::message("index out of range"));
    // The record at this position is overwritten in place. The list's length does not change, so
    // the meta record needs no update.
    return t.insert(backend::list_element_key(key, *at), stored);
  });
}

// The list is read, its survivors enciphered, its records removed and the
// survivors written back from position 0, all in one transaction.
asio::awaitable<BackendResult<std::uint64_t>> DataStore::lrem(std::string key, std::int64_t count,
                                                              std::string element) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    ASSIGN_OR_RETURN(auto stored, backend::read_list_window(t, key, 0, -1));
    // Elements are compared with the plain text the caller gave, so they are deciphered first. A
    // failure here leaves the list untouched.
    ASSIGN_OR_RETURN(auto elements, decrypt_values(cipher_key_, std::move(stored)));
    std::uint64_t chosen = 0;
    const std::vector<bool> remove = positions_to_remove(elements, count, element, chosen);
    // Returning early spares an unchanged list from being enciphered and rewritten. It also covers
    // a read that returned no elements.
    if (chosen == 0) return 0;
    std::vector<std::string> survivors;
    // The strings are moved, so elements must not be read after this loop. With [x, y, x], count =
    // -1 and element x, only position 2 is marked and [x, y] goes back.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!remove[i]) survivors.push_back(std::move(elements[i]));
    }
    ASSIGN_OR_RETURN(auto enciphered, encrypt_values(cipher_key_, std::move(survivors)));
    // The old records go before the push, so the survivors are not appended to the elements they
    // replace. The enciphered survivors are already complete by now.
    RETURN_IF_ERROR(backend::remove_list_records(t, key));
    if (!enciphered.empty()) RETURN_IF_ERROR(backend::push_elements(t, key, ListEnd::Right, enciphered));
    return chosen;
  });
}

}  // namespace nuvrakv
