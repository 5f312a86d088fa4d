// Sets: one record "S:" key ":" cipher per member, the member enciphered
// deterministically inside the key, so a member is found by a lookup.

#include "common/try.h"
#include "src/nuvrakv_server/backend/backend.h"

namespace nuvrakv {

using backend::ReadTable;
using backend::WriteTable;

asio::awaitable<BackendResult<std::uint64_t>> Backend::sadd(std::string key, std::vector<std::string> member_ciphers) {
  // The lambda captures by reference. `key` and `member_ciphers` are by-value parameters kept in
  // the coroutine frame, so they live until the awaited write is done.
  co_return co_await write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    std::uint64_t added = 0;
    for (const std::string& member : member_ciphers) {
      const std::string record = backend::set_member_key(key, member);
      // Looking before inserting is what makes the count one of new members only. A member listed
      // twice counts once, as the second lookup finds the record just inserted.
      ASSIGN_OR_RETURN(bool present, t.contains(record));
      if (present) continue;
      RETURN_IF_ERROR(t.insert(record, "1"));
      ++added;
    }
    return added;
  });
}

asio::awaitable<BackendResult<std::uint64_t>> Backend::srem(std::string key, std::vector<std::string> member_ciphers) {
  co_return co_await write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    std::uint64_t removed = 0;
    for (const std::string& member : member_ciphers) {
      // A set has no meta record to update here, so once its last member is removed no member
      // record remains.
      ASSIGN_OR_RETURN(bool was, t.remove(backend::set_member_key(key, member)));
      removed += was ? 1 : 0;
    }
    return removed;
  });
}

asio::awaitable<BackendResult<std::vector<std::string>>> Backend::smembers(std::string key) {
  co_return co_await read([&](ReadTable& t) { return backend::set_member_ciphers(t, key); });
}

asio::awaitable<BackendResult<bool>> Backend::sismember(std::string key, std::string member_cipher) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<bool> {
    // The record's presence is the whole answer; its value is not looked at.
    ASSIGN_OR_RETURN(auto found, t.get(backend::set_member_key(key, member_cipher)));
    return found.has_value();
  });
}

asio::awaitable<BackendResult<std::uint64_t>> Backend::scard(std::string key) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<std::uint64_t> {
    // No count is stored, so each call walks the whole set and its cost grows with the number of
    // members.
    ASSIGN_OR_RETURN(auto members, backend::set_member_ciphers(t, key));
    return members.size();
  });
}

}  // namespace nuvrakv
