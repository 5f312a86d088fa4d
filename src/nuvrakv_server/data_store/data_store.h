#pragma once

// One database's data store: the one API through which the commands reach
// their data. It owns the value cipher (value_cipher.h, used nowhere else)
// and runs each operation in the transactions of the Backend below it,
// which keeps the key layout and the group commit. Values are enciphered before a write takes the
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
#include "src/nuvrakv_server/backend/consumer_groups.h"
#include "src/nuvrakv_server/backend/records.h"
#include "src/nuvrakv_server/backend/stream_records.h"
#include "src/nuvrakv_server/backend/stream_reports.h"
#include "src/nuvrakv_server/data_store/value_cipher.h"

namespace nuvrakv {

namespace testing {
struct StoreInternals;
}

// SET's conditions and lifetime.
struct SetOptions {
  // The deadline to store, in ms since the epoch; none clears the key's.
  std::optional<std::uint64_t> deadline_millis{};
  bool nx = false;  // only when the key holds no string
  bool xx = false;  // only when it holds one
};

// The entries one stream of a read yielded.
struct StreamEntries {
  std::string key;
  std::vector<StreamEntry> entries;
};

class DataStore {
 public:
  DataStore(Backend backend, std::string_view key_text);

  // Opens the file with the cipher key derived from `key_text`.
  static BackendResult<DataStore> open(std::filesystem::path path, std::string_view key_text,
                                              BackendOptions options = {});

  // This database for one command of a client with several writes under
  // way: its write passes `turn` once queued (Backend::in_turn).
  DataStore in_turn(backend::WriteTurn& turn) const;

  // Whether the engine reported an I/O failure (Backend::needs_reopen).
  bool needs_reopen() const { return backend_.needs_reopen(); }

  // Strings. Reads run the expiry check first; every string store clears
  // the key's deadline unless it sets one.
  asio::awaitable<BackendResult<std::optional<std::string>>> get(std::string key);
  asio::awaitable<BackendResult<void>> set(std::string key, std::string value);
  // SET with NX/XX and a lifetime, in one transaction; false when the
  // condition was not met and nothing was stored.
  asio::awaitable<BackendResult<bool>> set_with_options(std::string key, std::string value, SetOptions options);
  // Stores the value only when the bare key is absent; no expiry check.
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
  // The bare records of `keys`, in one snapshot, without an expiry check.
  asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> mget(std::vector<std::string> keys);
  // Stores every pair in one transaction; deadlines are kept.
  asio::awaitable<BackendResult<void>> mset(std::vector<std::pair<std::string, std::string>> pairs);

  // Keys (nothing deciphered).
  asio::awaitable<BackendResult<std::vector<std::string>>> keys(std::optional<std::string> pattern);
  asio::awaitable<BackendResult<std::optional<std::string>>> key_type(std::string key);
  asio::awaitable<BackendResult<std::uint64_t>> dbsize();
  // Removes each key whole, but never its stream records; how many held
  // anything but a deadline.
  asio::awaitable<BackendResult<std::uint64_t>> delete_keys(std::vector<std::string> keys);
  // Whether the key holds a string, after the expiry check.
  asio::awaitable<BackendResult<bool>> exists(std::string key);
  // Gives a present string key the deadline (ms since the epoch); false
  // when there is no such key.
  asio::awaitable<BackendResult<bool>> expire_at(std::string key, std::uint64_t deadline_millis);
  // TTL's answer: -2 no such string, -1 no deadline, else whole seconds left.
  asio::awaitable<BackendResult<std::int64_t>> ttl_seconds(std::string key);

  // The whole database (FLUSHDB, COMPACT, the registry's close): see Backend.
  asio::awaitable<BackendResult<void>> flush_all();
  asio::awaitable<BackendResult<CompactOutcome>> compact();
  asio::awaitable<BackendResult<void>> commit_durably();
  asio::awaitable<BackendResult<void>> close();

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
  // Up to `count` elements from one end, in popping order; absent when there
  // is no list.
  asio::awaitable<BackendResult<std::optional<std::vector<std::string>>>> pop(std::string key, ListEnd end,
                                                                              std::uint64_t count);
  asio::awaitable<BackendResult<std::int64_t>> llen(std::string key);
  asio::awaitable<BackendResult<std::optional<std::string>>> lindex(std::string key, std::int64_t index);
  // Fails with "no such key" or "index out of range" (Message).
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

  // Streams (the stream records of backend/stream_log.h, consumer_groups.h
  // and stream_reports.h): entry values are enciphered on the way in and
  // deciphered on the way out.
  // XADD: the id the entry was stored under (`id_text` as next_stream_id
  // reads it).
  asio::awaitable<BackendResult<StreamId>> append_stream_entry(std::string key, std::string id_text,
                                                               std::vector<TextPair> fields);
  asio::awaitable<BackendResult<std::optional<StreamMeta>>> stream_meta(std::string key);
  asio::awaitable<BackendResult<std::uint64_t>> trim_stream(std::string key, std::uint64_t max_length);
  // Entries between two id texts ("-" and "+" for the ends), ascending, at
  // most `count`.
  asio::awaitable<BackendResult<std::vector<StreamEntry>>> stream_range(std::string key, std::string start,
                                                                        std::string end,
                                                                        std::optional<std::uint64_t> count);
  // The newest `count` entries of the range, newest first; the whole range
  // is read before they are kept.
  asio::awaitable<BackendResult<std::vector<StreamEntry>>> stream_range_newest_first(
      std::string key, std::string start, std::string end, std::optional<std::uint64_t> count);
  // XREAD: per (key, first id) pair, at most `count` entries from that id
  // on, each stream in a snapshot of its own; streams without any left out.
  asio::awaitable<BackendResult<std::vector<StreamEntries>>> read_streams(std::vector<TextPair> starts,
                                                                          std::optional<std::uint64_t> count);
  // XREADGROUP: backend::read_for_group per (key, id) pair, all in one
  // transaction; the names in `read` must outlive the call.
  asio::awaitable<BackendResult<std::vector<StreamEntries>>> read_for_group(std::vector<TextPair> starts,
                                                                            backend::GroupRead read);
  // Consumer groups, as the record work of the same name.
  asio::awaitable<BackendResult<void>> create_group(std::string key, std::string group, std::string start,
                                                    bool make_stream);
  asio::awaitable<BackendResult<bool>> destroy_group(std::string key, std::string group);
  asio::awaitable<BackendResult<bool>> create_consumer(std::string key, std::string group, std::string consumer);
  asio::awaitable<BackendResult<std::uint64_t>> delete_consumer(std::string key, std::string group,
                                                                std::string consumer);
  asio::awaitable<BackendResult<std::uint64_t>> acknowledge_entries(std::string key, std::string group,
                                                                    std::vector<StreamId> ids);
  // Reports (XPENDING, XINFO); the consumer name of `query` must outlive
  // the call.
  asio::awaitable<BackendResult<backend::PendingSummary>> pending_summary(std::string key, std::string group);
  asio::awaitable<BackendResult<std::vector<backend::PendingEntry>>> pending_entries(std::string key,
                                                                                      std::string group,
                                                                                      backend::PendingQuery query);
  asio::awaitable<BackendResult<backend::StreamInfo>> stream_info(std::string key);
  asio::awaitable<BackendResult<std::vector<backend::GroupInfo>>> group_infos(std::string key);
  asio::awaitable<BackendResult<std::vector<backend::ConsumerInfo>>> consumer_infos(std::string key,
                                                                                    std::string group);

 private:
  // Tests that read or write records as they are stored.
  friend struct testing::StoreInternals;

  DataStore(Backend backend, const CipherKey& cipher_key) : backend_(std::move(backend)), cipher_key_(cipher_key) {}

  Backend backend_;
  CipherKey cipher_key_;
};

}  // namespace nuvrakv
