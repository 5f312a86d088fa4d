// Sets of DataStore: one record "S:" key ":" cipher per member, the member
// enciphered deterministically inside the key, so a member is found by a
// lookup.

#include "common/try.h"
#include "src/nuvrakv_server/data_store/data_store.h"

namespace nuvrakv {

using backend::ReadTable;
using backend::WriteTable;

asio::awaitable<BackendResult<std::uint64_t>> DataStore::sadd(std::string key, std::vector<std::string> members) {
  CO_ASSIGN_OR_RETURN(auto ciphers, encrypt_members(cipher_key_, std::move(members)));
  // Each cipher is replaced by its full record key, because the member is stored in the key and
  // not in the value. srem and sismember must build the key the same way to reach the record.
  for (std::string& cipher : ciphers) cipher = backend::set_member_key(key, cipher);
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    std::uint64_t added = 0;
    for (const std::string& record : ciphers) {
      // The "1" only fills the value; lookups test whether the record exists. A member given twice
      // has the same key both times, so the second insert_absent finds it present: adding x and x
      // to an empty set returns 1.
      ASSIGN_OR_RETURN(bool inserted, t.insert_absent(record, "1"));
      if (inserted) ++added;
    }
    return added;
  });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::srem(std::string key, std::vector<std::string> members) {
  CO_ASSIGN_OR_RETURN(auto ciphers, encrypt_members(cipher_key_, std::move(members)));
  for (std::string& cipher : ciphers) cipher = backend::set_member_key(key, cipher);
  co_return co_await backend_.write([&](WriteTable& t) { return backend::remove_records(t, ciphers); });
}

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::smembers(std::string key) {
  // The listing gives the ciphers taken from the record keys, and deciphering them yields the
  // members themselves.
  CO_ASSIGN_OR_RETURN(auto ciphers,
                      co_await backend_.read([&](ReadTable& t) { return backend::set_member_ciphers(t, key); }));
  co_return decrypt_values(cipher_key_, std::move(ciphers));
}

asio::awaitable<BackendResult<bool>> DataStore::sismember(std::string key, std::string member) {
  CO_ASSIGN_OR_RETURN(auto cipher, encrypt_deterministic(cipher_key_, member));
  co_return co_await backend_.read([&](ReadTable& t) -> BackendResult<bool> {
    ASSIGN_OR_RETURN(auto found, t.get(backend::set_member_key(key, cipher)));
    return found.has_value();
  });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::scard(std::string key) {
  co_return co_await backend_.read([&](ReadTable& t) -> BackendResult<std::uint64_t> {
    // The size is found by listing the ciphers, so the cost grows with the set, but nothing is
    // deciphered.
    ASSIGN_OR_RETURN(auto members, backend::set_member_ciphers(t, key));
    return members.size();
  });
}

// The listing (every member deciphered, as SMEMBERS does) and the removal of
// the chosen members happen in one transaction.
asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::spop(std::string key, std::uint64_t count) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::vector<std::string>> {
    ASSIGN_OR_RETURN(auto ciphers, backend::set_member_ciphers(t, key));
    ASSIGN_OR_RETURN(auto members, decrypt_values(cipher_key_, ciphers));
    // Shrinking drops the tail, so index i still names the same member in both vectors. The loop
    // below therefore removes just the members that are returned.
    if (members.size() > count) members.resize(count);
    for (std::size_t i = 0; i < members.size(); ++i) {
      RETURN_IF_ERROR(t.remove(backend::set_member_key(key, ciphers[i])));
    }
    return members;
  });
}

}  // namespace nuvrakv
