// Hashes, lists and sets of DataStore.

#include "common/try.h"
#include "src/nuvrakv_server/data_store/data_store.h"

namespace nuvrakv {
namespace {

using backend::WriteTable;

// The positions LREM removes among the elements equal to `element`: the
// first |count| from the left (count > 0) or the right (count < 0), or all.
std::vector<bool> positions_to_remove(const std::vector<std::string>& elements, std::int64_t count,
                                      const std::string& element, std::uint64_t& chosen) {
  std::vector<bool> remove(elements.size(), false);
  // The magnitude of a negative count is taken in unsigned arithmetic, because negating the lowest
  // std::int64_t would overflow. For count = -2 the cast gives 2^64 - 2, and 0 minus that wraps
  // round to 2. A count of 0 sets the limit to the list's size, which the matches cannot exceed
  // before the scan ends, so every match is chosen.
  const std::uint64_t limit =
      count == 0 ? elements.size() : count > 0 ? static_cast<std::uint64_t>(count) : 0 - static_cast<std::uint64_t>(count);
  chosen = 0;
  // n counts steps, not positions, so one loop serves both directions and ends as soon as the
  // limit is reached. With [a, b, a, a], count = -2 and element a, it visits positions 3 and 2,
  // marks both and stops, so the a at position 0 survives.
  for (std::size_t n = 0; n < elements.size() && chosen < limit; ++n) {
    const std::size_t i = count < 0 ? elements.size() - 1 - n : n;
    if (elements[i] == element) {
      remove[i] = true;
      ++chosen;
    }
  }
  return remove;
}

}  // namespace

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::hget(std::string key, std::string field) {
  // A failed read returns here, before any deciphering is tried. The field name goes to the
  // backend as given, since hashes encipher only their values.
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.hget(std::move(key), std::move(field)));
  co_return decrypt_optional(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<bool>> DataStore::hset(std::string key, std::string field, std::string value) {
  // Enciphering comes before the backend call, so a value that cannot be enciphered leaves the
  // hash as it was.
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  co_return co_await backend_.hset(std::move(key), std::move(field), std::move(stored));
}

asio::awaitable<BackendResult<bool>> DataStore::hexists(std::string key, std::string field) {
  co_return co_await backend_.hexists(std::move(key), std::move(field));
}

asio::awaitable<BackendResult<std::vector<std::pair<std::string, std::string>>>> DataStore::hgetall(
    std::string key) {
  CO_ASSIGN_OR_RETURN(auto fields, co_await backend_.hgetall(std::move(key)));
  // The binding is a reference so that the plain text replaces the cipher inside the vector that
  // is returned. The first value that fails to decipher ends the call, and the caller gets the
  // error instead of a partly deciphered hash.
  for (auto& [field, value] : fields) {
    CO_ASSIGN_OR_RETURN(value, decrypt_value(cipher_key_, value));
  }
  co_return fields;
}

asio::awaitable<BackendResult<void>> DataStore::hmset(std::string key,
                                                             std::vector<std::pair<std::string, std::string>> fields) {
  // All values are enciphered in place before the single backend call. If the third of three
  // fails, the first two have not been written either.
  for (auto& [field, value] : fields) {
    CO_ASSIGN_OR_RETURN(value, encrypt_value(cipher_key_, std::move(value)));
  }
  co_return co_await backend_.hmset(std::move(key), std::move(fields));
}

asio::awaitable<BackendResult<bool>> DataStore::hsetnx(std::string key, std::string field, std::string value) {
  // The value is enciphered before the backend is asked anything, so this work is done whether or
  // not the field turns out to exist.
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  co_return co_await backend_.hsetnx(std::move(key), std::move(field), std::move(stored));
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::hincrby(std::string key, std::string field,
                                                                       std::int64_t delta) {
  // The stored number is enciphered, so it has to be deciphered, stepped and enciphered again on
  // this side of the backend. Keeping that inside one write stops another write from landing
  // between the read and the insert, which a separate hget and hset would allow. The lambda may
  // capture key, field and delta by reference because they live in the coroutine frame, which
  // outlasts the awaited call.
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::int64_t> {
    const std::string record = backend::hash_field_key(key, field);
    ASSIGN_OR_RETURN(auto stored, t.get(record));
    ASSIGN_OR_RETURN(auto old, decrypt_optional(cipher_key_, std::move(stored)));
    // The joined name is only an argument for step_counter; the record read and written is the one
    // built by hash_field_key. If old is "7", delta is 5 and the step yields 12, the text "12" is
    // what gets enciphered below.
    ASSIGN_OR_RETURN(std::int64_t next, backend::step_counter(key + ":" + field, old, delta));
    ASSIGN_OR_RETURN(auto enciphered, encrypt_value(cipher_key_, std::to_string(next)));
    // The insert is the last step that can fail, so an error in reading, deciphering, stepping or
    // enciphering returns with the old value still stored.
    RETURN_IF_ERROR(t.insert(record, enciphered));
    return next;
  });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::hdel(std::string key, std::vector<std::string> fields) {
  co_return co_await backend_.hdel(std::move(key), std::move(fields));
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::hlen(std::string key) {
  co_return co_await backend_.hlen(std::move(key));
}

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::hkeys(std::string key) {
  // Field names are stored in plain text, so unlike hvals this needs no deciphering and no cipher
  // key.
  co_return co_await backend_.hkeys(std::move(key));
}

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::hvals(std::string key) {
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.hvals(std::move(key)));
  co_return decrypt_values(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> DataStore::hmget(
    std::string key, std::vector<std::string> fields) {
  // Both arguments are given up to the backend here; what comes back holds optionals, which is why
  // decrypt_optionals is used and not decrypt_values.
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.hmget(std::move(key), std::move(fields)));
  co_return decrypt_optionals(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::lrange(std::string key, std::int64_t start,
                                                                                  std::int64_t stop) {
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.lrange(std::move(key), start, stop));
  co_return decrypt_values(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::rpush(std::string key,
                                                                     std::vector<std::string> elements) {
  // Every element is enciphered before the push, so a failure on one of them returns with the list
  // unchanged.
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_values(cipher_key_, std::move(elements)));
  co_return co_await backend_.rpush(std::move(key), std::move(stored));
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::lpush(std::string key,
                                                                     std::vector<std::string> elements) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_values(cipher_key_, std::move(elements)));
  co_return co_await backend_.lpush(std::move(key), std::move(stored));
}

asio::awaitable<BackendResult<std::optional<std::vector<std::string>>>> DataStore::pop(std::string key,
                                                                                              ListEnd end,
                                                                                              std::uint64_t count) {
  CO_ASSIGN_OR_RETURN(auto popped, co_await backend_.pop(std::move(key), end, count));
  // An empty optional is handed on as it is, and it must be tested before *popped is dereferenced
  // below.
  if (!popped) co_return std::nullopt;
  // The pops stay committed even when an element fails to decipher.
  CO_ASSIGN_OR_RETURN(auto plain, decrypt_values(cipher_key_, std::move(*popped)));
  co_return std::optional(std::move(plain));
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::llen(std::string key) {
  co_return co_await backend_.llen(std::move(key));
}

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::lindex(std::string key,
                                                                                    std::int64_t index) {
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.lindex(std::move(key), index));
  co_return decrypt_optional(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<void>> DataStore::lset(std::string key, std::int64_t index, std::string element) {
  // The element is enciphered before the index is looked at, so when both would fail the caller
  // sees the cipher error.
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(element)));
  co_return co_await backend_.lset(std::move(key), index, std::move(stored));
}

// The list is read, its survivors enciphered, its records removed and the
// survivors written back from position 0, all in one transaction.
asio::awaitable<BackendResult<std::uint64_t>> DataStore::lrem(std::string key, std::int64_t count,
                                                                     std::string element) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    // The window 0 to -1 is the whole list. All of it is needed even for a count of 1, because the
    // match is made on deciphered text and the survivors are written back together.
    ASSIGN_OR_RETURN(auto stored, backend::read_list_window(t, key, 0, -1));
    ASSIGN_OR_RETURN(auto elements, decrypt_values(cipher_key_, std::move(stored)));
    std::uint64_t chosen = 0;
    const std::vector<bool> remove = positions_to_remove(elements, count, element, chosen);
    // Without a match nothing is rewritten. An empty read ends here too, since the scan then has
    // no position to choose.
    if (chosen == 0) return 0;
    std::vector<std::string> survivors;
    // Survivors keep their order, and elements is spent afterwards because its strings are moved
    // out. With [a, b, a, c], count = 1 and element a, only position 0 is marked, the survivors
    // are [b, a, c] and the result is 1.
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (!remove[i]) survivors.push_back(std::move(elements[i]));
    }
    // This must stay ahead of the removal: an enciphering failure then returns while the list's
    // records are still in place.
    ASSIGN_OR_RETURN(auto enciphered, encrypt_values(cipher_key_, std::move(survivors)));
    RETURN_IF_ERROR(backend::remove_list_records(t, key));
    // Pushing on the right writes the survivors in list order. When every element was chosen there
    // is nothing to push, and the key is left with its list records removed.
    if (!enciphered.empty()) RETURN_IF_ERROR(backend::push_elements(t, key, ListEnd::Right, enciphered));
    return chosen;
  });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::sadd(std::string key, std::vector<std::string> members) {
  // Here and in srem the members go through encrypt_members, while sismember uses
  // encrypt_deterministic. The two must yield the same cipher for the same member and key, or an
  // added member could be neither found nor removed.
  CO_ASSIGN_OR_RETURN(auto ciphers, encrypt_members(cipher_key_, std::move(members)));
  co_return co_await backend_.sadd(std::move(key), std::move(ciphers));
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::srem(std::string key, std::vector<std::string> members) {
  CO_ASSIGN_OR_RETURN(auto ciphers, encrypt_members(cipher_key_, std::move(members)));
  co_return co_await backend_.srem(std::move(key), std::move(ciphers));
}

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::smembers(std::string key) {
  CO_ASSIGN_OR_RETURN(auto ciphers, co_await backend_.smembers(std::move(key)));
  co_return decrypt_values(cipher_key_, std::move(ciphers));
}

asio::awaitable<BackendResult<bool>> DataStore::sismember(std::string key, std::string member) {
  // The member is enciphered and the cipher itself is looked up, so no other member of the set has
  // to be read or deciphered.
  CO_ASSIGN_OR_RETURN(auto cipher, encrypt_deterministic(cipher_key_, member));
  co_return co_await backend_.sismember(std::move(key), std::move(cipher));
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::scard(std::string key) {
  co_return co_await backend_.scard(std::move(key));
}

// The listing (every member deciphered, as SMEMBERS does) and the removal of
// the chosen members happen in one transaction.
asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::spop(std::string key, std::uint64_t count) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::vector<std::string>> {
    ASSIGN_OR_RETURN(auto ciphers, backend::set_member_ciphers(t, key));
    // ciphers is passed without a move because it is needed again below to build the record keys.
    // The loop relies on members[i] being the plain text of ciphers[i].
    ASSIGN_OR_RETURN(auto members, decrypt_values(cipher_key_, ciphers));
    // Cutting from the end keeps the two vectors aligned. With five members and count = 2 the
    // first two in listing order are taken; a count above the set's size takes them all, and 0
    // takes none.
    if (members.size() > count) members.resize(count);
    // The bound is the shortened members, not ciphers, so exactly the members returned are
    // removed.
    for (std::size_t i = 0; i < members.size(); ++i) {
      RETURN_IF_ERROR(t.remove(backend::set_member_key(key, ciphers[i])));
    }
    return members;
  });
}

}  // namespace nuvrakv
