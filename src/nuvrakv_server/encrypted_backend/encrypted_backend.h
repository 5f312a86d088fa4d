#pragma once

// One database's storage backend with its cipher: every data command goes
// through these operations. Values are enciphered before a write takes the
// engine lock and deciphered after a read released it, except where a write
// must read the old value to compute the new one (counters, APPEND, HINCRBY,
// LREM, SPOP): those decipher and encipher inside their one transaction, so
// no other write can come between the read and the write.
//
// Every operation is a coroutine; arguments are taken by value, so a stored
// awaitable never refers to a caller's temporaries.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/encrypted_backend/value_cipher.h"

namespace nuvrakv {

// SET's conditions and lifetime.
struct SetOptions {
  // The deadline to store, in ms since the epoch; none clears the key's.
  std::optional<std::uint64_t> deadline_millis;
  bool nx = false;  // only when the key holds no string
  bool xx = false;  // only when it holds one
};

class EncryptedBackend {
 public:
  EncryptedBackend(Backend inner, std::string_view key_text);

  // Opens the file with the cipher key derived from `key_text`.
  static BackendResult<EncryptedBackend> open(std::filesystem::path path, std::string_view key_text,
                                              BackendOptions options = {});

  // This database for one command of a client with several writes under
  // way: its write passes `turn` once queued (Backend::in_turn).
  EncryptedBackend in_turn(backend::WriteTurn& turn) const;

  Backend& inner() { return inner_; }
  const Backend& inner() const { return inner_; }
  const CipherKey& cipher_key() const { return cipher_key_; }

  // Strings. Reads run the expiry check first; every string store clears
  // the key's deadline unless it sets one.
  asio::awaitable<BackendResult<std::optional<std::string>>> get(std::string key);
  asio::awaitable<BackendResult<void>> set(std::string key, std::string value);
  // SET with NX/XX and a lifetime, in one transaction; false when the
  // condition was not met and nothing was stored.
  asio::awaitable<BackendResult<bool>> set_with_options(std::string key, std::string value, SetOptions options);
  asio::awaitable<BackendResult<bool>> setnx(std::string key, std::string value);
  asio::awaitable<BackendResult<void>> setex(std::string key, std::uint64_t deadline_millis, std::string value);
  // The old value; the new one is stored even when the old fails to decipher
  // (then that failure is the result).
  asio::awaitable<BackendResult<std::optional<std::string>>> getset(std::string key, std::string value);
  // The new length in bytes.
  asio::awaitable<BackendResult<std::uint64_t>> append(std::string key, std::string value);
  // InvalidInteger when the value is no integer; nothing is stored when the
  // result leaves the 64-bit range (backend::counter_overflow()).
  asio::awaitable<BackendResult<std::int64_t>> incr_by(std::string key, std::int64_t delta);
  asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> mget(std::vector<std::string> keys);
  asio::awaitable<BackendResult<void>> mset(std::vector<std::pair<std::string, std::string>> pairs);

  // Keys (nothing deciphered).
  asio::awaitable<BackendResult<std::vector<std::string>>> keys(std::optional<std::string> pattern);
  asio::awaitable<BackendResult<std::optional<std::string>>> key_type(std::string key);
  asio::awaitable<BackendResult<std::uint64_t>> dbsize();

  // Hashes.
  asio::awaitable<BackendResult<std::optional<std::string>>> hget(std::string key, std::string field);
  asio::awaitable<BackendResult<bool>> hset(std::string key, std::string field, std::string value);
  asio::awaitable<BackendResult<bool>> hexists(std::string key, std::string field);
  asio::awaitable<BackendResult<std::vector<std::pair<std::string, std::string>>>> hgetall(std::string key);
  asio::awaitable<BackendResult<void>> hmset(std::string key, std::vector<std::pair<std::string, std::string>> fields);
  asio::awaitable<BackendResult<bool>> hsetnx(std::string key, std::string field, std::string value);
  // InvalidInteger names key ":" field; overflow as incr_by.
  asio::awaitable<BackendResult<std::int64_t>> hincrby(std::string key, std::string field, std::int64_t delta);
  asio::awaitable<BackendResult<std::uint64_t>> hdel(std::string key, std::vector<std::string> fields);
  asio::awaitable<BackendResult<std::uint64_t>> hlen(std::string key);
  asio::awaitable<BackendResult<std::vector<std::string>>> hkeys(std::string key);
  asio::awaitable<BackendResult<std::vector<std::string>>> hvals(std::string key);
  asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> hmget(std::string key,
                                                                               std::vector<std::string> fields);

  // Lists.
  asio::awaitable<BackendResult<std::vector<std::string>>> lrange(std::string key, std::int64_t start,
                                                                  std::int64_t stop);
  asio::awaitable<BackendResult<std::int64_t>> rpush(std::string key, std::vector<std::string> elements);
  asio::awaitable<BackendResult<std::int64_t>> lpush(std::string key, std::vector<std::string> elements);
  asio::awaitable<BackendResult<std::optional<std::vector<std::string>>>> pop(std::string key, ListEnd end,
                                                                              std::uint64_t count);
  asio::awaitable<BackendResult<std::int64_t>> llen(std::string key);
  asio::awaitable<BackendResult<std::optional<std::string>>> lindex(std::string key, std::int64_t index);
  asio::awaitable<BackendResult<void>> lset(std::string key, std::int64_t index, std::string element);
  // Removes up to |count| elements equal to `element` (from the left when
  // count > 0, the right when < 0, all when 0); the number removed.
  asio::awaitable<BackendResult<std::uint64_t>> lrem(std::string key, std::int64_t count, std::string element);

  // Sets.
  asio::awaitable<BackendResult<std::uint64_t>> sadd(std::string key, std::vector<std::string> members);
  asio::awaitable<BackendResult<std::uint64_t>> srem(std::string key, std::vector<std::string> members);
  // In the order of their cipher texts.
  asio::awaitable<BackendResult<std::vector<std::string>>> smembers(std::string key);
  asio::awaitable<BackendResult<bool>> sismember(std::string key, std::string member);
  asio::awaitable<BackendResult<std::uint64_t>> scard(std::string key);
  // Removes and returns the first `count` members of the listing.
  asio::awaitable<BackendResult<std::vector<std::string>>> spop(std::string key, std::uint64_t count);

  // Streams: entries with their values deciphered.
  asio::awaitable<BackendResult<std::vector<StreamEntry>>> stream_range(std::string key, std::string start,
                                                                        std::string end,
                                                                        std::optional<std::uint64_t> count);

 private:
  EncryptedBackend(Backend inner, const CipherKey& cipher_key) : inner_(std::move(inner)), cipher_key_(cipher_key) {}

  Backend inner_;
  CipherKey cipher_key_;
};

// Deciphers every value of one entry, or of every entry; the first failure
// is the result.
BackendResult<StreamEntry> decrypt_entry_values(const EncryptedBackend& backend, StreamEntry entry);
BackendResult<std::vector<StreamEntry>> decrypt_stream_entries(const EncryptedBackend& backend,
                                                               std::vector<StreamEntry> entries);

}  // namespace nuvrakv
