// Strings and expiry deadlines of DataStore.

#include "common/try.h"
#include "src/nuvrakv_server/data_store/data_store.h"

namespace nuvrakv {
namespace {

using backend::ReadTable;
using backend::WriteTable;

// The bare record of `key` after the expiry check: a key whose deadline has
// passed is deleted whole in a write that re-reads the deadline, so a key
// stored again meanwhile is kept (and read once more).
asio::awaitable<BackendResult<std::optional<std::string>>> live_string(Backend& db, const std::string& key) {
  // Value and deadline come from one read, so they belong together. While the deadline has not
  // passed, no write transaction is opened.
  auto probe = co_await db.read([&](ReadTable& t) { return backend::probe_string(t, key); });
  if (!probe) co_return std::unexpected(std::move(probe).error());
  if (!backend::deadline_passed(probe->deadline, now_millis())) co_return std::move(probe->value);
  auto expired =
      co_await db.write([&](WriteTable& t) { return backend::expire_if_passed(t, key, now_millis()); });
  if (!expired) co_return std::unexpected(std::move(expired).error());
  // True means this write removed the key, so the answer is known without another read.
  if (*expired) co_return std::nullopt;
  // The probed value may be stale by now, so it is dropped and the record is fetched anew. This
  // fetch does not look at the deadline again.
  co_return co_await db.read([&](ReadTable& t) { return t.get(key); });
}

// The key's string value, deciphered, after the expiry check inside the
// caller's write; absent when there is none.
BackendResult<std::optional<std::string>> live_plain_value(WriteTable& table, const CipherKey& key,
                                                           const std::string& name, std::uint64_t now) {
  // Must come before the get: a passed deadline takes the record away, and the get then finds
  // nothing. Whether the key expired is not passed on.
  RETURN_IF_ERROR(backend::expire_if_passed(table, name, now));
  ASSIGN_OR_RETURN(auto stored, table.get(name));
  // Text that cannot be deciphered ends here as an error, before the caller has stored its new
  // value.
  return decrypt_optional(key, std::move(stored));
}

// The counter `name` stored as `cipher` (absent reads as 0) after adding
// `delta`, with its new cipher text in `stored`.
BackendResult<std::int64_t> step_enciphered(const CipherKey& key, std::string_view name,
                                            std::optional<std::string_view> cipher, std::int64_t delta,
                                            std::string& stored) {
  std::optional<std::string> old;
  if (cipher) {
    // Counters are kept as enciphered decimal text, so the old number has to be deciphered before
    // it can be parsed.
    ASSIGN_OR_RETURN(old, decrypt_value(key, *cipher));
  }
  // An unparsable number or an overflow returns here and leaves `stored` untouched.
  ASSIGN_OR_RETURN(std::int64_t next, backend::step_counter(name, old, delta));
  // The number is written in plain decimal form: "007" stepped by 1 is stored as "8".
  ASSIGN_OR_RETURN(stored, encrypt_value(key, std::to_string(next)));
  return next;
}

}  // namespace

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::get(std::string key) {
  // live_string takes the key by reference. It stays valid because `key` lives in this coroutine's
  // frame until the await is over.
  CO_ASSIGN_OR_RETURN(auto stored, co_await live_string(backend_, key));
  co_return decrypt_optional(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<void>> DataStore::set(std::string key, std::string value) {
  // Enciphered before the write begins, so a failure leaves the database untouched and the
  // transaction does not wait for the cipher.
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  co_return co_await backend_.write([&](WriteTable& t) { return backend::store_string(t, key, stored); });
}

asio::awaitable<BackendResult<bool>> DataStore::set_with_options(std::string key, std::string value,
                                                                 SetOptions options) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<bool> {
    const std::uint64_t now = now_millis();
    if (options.nx || options.xx) {
      // A key past its deadline has to count as absent: NX then stores the new value, and XX
      // refuses.
      RETURN_IF_ERROR(backend::expire_if_passed(t, key, now));
      ASSIGN_OR_RETURN(bool present, t.contains(key));
      // With both flags set nothing is ever stored: a present key fails NX and an absent one fails
      // XX.
      if ((options.nx && present) || (options.xx && !present)) return false;
    }
    // Storing the string also clears its deadline, so the new deadline has to be inserted
    // afterwards; the other way round it would be lost.
    RETURN_IF_ERROR(backend::store_string(t, key, stored));
    if (options.deadline_millis) {
      // The deadline is an absolute time in milliseconds, kept as unenciphered decimal text in a
      // record of its own.
      RETURN_IF_ERROR(t.insert(backend::expiry_key(key), std::to_string(*options.deadline_millis)));
    }
    return true;
  });
}

asio::awaitable<BackendResult<bool>> DataStore::setnx(std::string key, std::string value) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<bool> {
    // Test and insert are one step inside the write, so of two concurrent callers just one can
    // store its value.
    return t.insert_absent(key, stored);
  });
}

asio::awaitable<BackendResult<void>> DataStore::setex(std::string key, std::uint64_t deadline_millis,
                                                      std::string value) {
  // Without nx or xx the call cannot answer false, so only its error matters and the flag is
  // dropped.
  CO_ASSIGN_OR_RETURN(bool stored,
                      co_await set_with_options(std::move(key), std::move(value), {.deadline_millis = deadline_millis}));
  (void)stored;
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::getset(std::string key, std::string value) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  CO_ASSIGN_OR_RETURN(auto old, co_await backend_.write([&](WriteTable& t) -> BackendResult<std::optional<std::string>> {
    RETURN_IF_ERROR(backend::expire_if_passed(t, key, now_millis()));
    // Read after the expiry check, so an expired value is not handed out as the old one, and
    // before the store that replaces it.
    ASSIGN_OR_RETURN(auto previous, t.get(key));
    RETURN_IF_ERROR(backend::store_string(t, key, stored));
    return previous;
  }));
  // Deciphered after the write, which stands even when this fails.
  co_return decrypt_optional(cipher_key_, std::move(old));
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::append(std::string key, std::string value) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    // Reading and storing share one write, so no other append can slip in between and be lost.
    ASSIGN_OR_RETURN(auto old, live_plain_value(t, cipher_key_, key, now_millis()));
    // A sealed value cannot be extended in place: the old text is deciphered, joined with the new
    // and enciphered as a whole.
    std::string joined = old ? std::move(*old) + value : value;
    // Taken before `joined` is moved away. It counts bytes, not characters: "hé" gives 3.
    const std::uint64_t length = joined.size();
    ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(joined)));
    // This clears the deadline too, so a key that is appended to loses its lifetime.
    RETURN_IF_ERROR(backend::store_string(t, key, stored));
    return length;
  });
}

// The counter is read, stepped and written back in one descent of the tree.
asio::awaitable<BackendResult<std::int64_t>> DataStore::incr_by(std::string key, std::int64_t delta) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::int64_t> {
    RETURN_IF_ERROR(backend::expire_if_passed(t, key, now_millis()));
    // The callback can hand back only bytes or nothing, so the number or the error travels out
    // through `next`.
    std::optional<BackendResult<std::int64_t>> next;
    std::string stored;
    // The returned view points into `stored`, which is declared outside the callback so that it
    // outlives the call.
    RETURN_IF_ERROR(t.update(key, [&](std::optional<std::string_view> cipher) -> std::optional<std::string_view> {
      next = step_enciphered(cipher_key_, key, cipher, delta, stored);
      if (!*next) return std::nullopt;
      return stored;
    }));
    if (!*next) return std::unexpected(std::move(*next).error());
    // Reached only after a successful step; a failed one returns above and leaves a live deadline
    // in place.
    RETURN_IF_ERROR(backend::clear_deadline(t, key));
    return **next;
  });
}

asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> DataStore::mget(
    std::vector<std::string> keys) {
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.read([&](ReadTable& t) { return backend::read_records(t, keys); }));
  // One value that cannot be deciphered fails the whole answer, not just its own slot.
  co_return decrypt_optionals(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<void>> DataStore::mset(std::vector<std::pair<std::string, std::string>> pairs) {
  // Each value is replaced by its cipher text before the write starts, so a failure on one pair
  // stores none of them.
  for (auto& [key, value] : pairs) {
    CO_ASSIGN_OR_RETURN(value, encrypt_value(cipher_key_, std::move(value)));
  }
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<void> {
    // Pairs go in by order, so the last of a repeated key wins. A plain insert, unlike
    // store_string, leaves an existing deadline alone.
    for (const auto& [key, stored] : pairs) RETURN_IF_ERROR(t.insert(key, stored));
    return {};
  });
}

asio::awaitable<BackendResult<bool>> DataStore::exists(std::string key) {
  // The value is fetched but not deciphered, so a record with unreadable text still exists.
  auto value = co_await live_string(backend_, key);
  if (!value) co_return std::unexpected(std::move(value).error());
  co_return value->has_value();
}

asio::awaitable<BackendResult<bool>> DataStore::expire_at(std::string key, std::uint64_t deadline_millis) {
  auto probe = co_await backend_.read([&](ReadTable& t) { return backend::probe_string(t, key); });
  if (!probe) co_return std::unexpected(std::move(probe).error());
  // Spares the write when there is neither a string nor a passed deadline. With a passed deadline
  // the write still has to run, to remove the key.
  if (!probe->value && !backend::deadline_passed(probe->deadline, now_millis())) co_return false;
  // The expiry check, the existence test and the new deadline in one write.
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<bool> {
    const std::uint64_t now = now_millis();
    ASSIGN_OR_RETURN(bool expired, backend::expire_if_passed(t, key, now));
    if (expired) return false;
    // Tested again because the probe came from an earlier transaction and the key may have been
    // deleted since.
    ASSIGN_OR_RETURN(bool present, t.contains(key));
    if (!present) return false;
    // The deadline is not compared with the clock: one already past is stored, answers true, and
    // the next expiry check removes the key.
    RETURN_IF_ERROR(t.insert(backend::expiry_key(key), std::to_string(deadline_millis)));
    return true;
  });
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::ttl_seconds(std::string key) {
  // Another round is needed only when the write finds that the deadline no longer stands as
  // probed.
  for (;;) {
    auto probe = co_await backend_.read([&](ReadTable& t) { return backend::probe_string(t, key); });
    if (!probe) co_return std::unexpected(std::move(probe).error());
    const std::uint64_t now = now_millis();
    // The same `now` serves the check and the subtraction below. Past this test a deadline is
    // later than `now`, so the unsigned difference cannot wrap.
    if (!backend::deadline_passed(probe->deadline, now)) {
      // Tested before the deadline, so a deadline record without a string also gives -2.
      if (!probe->value) co_return -2;
      if (!probe->deadline) co_return -1;
      // Whole seconds, rounded down: 1500 ms left gives 1, and 999 ms gives 0.
      co_return static_cast<std::int64_t>((*probe->deadline - now) / 1000);
    }
    auto expired =
        co_await backend_.write([&](WriteTable& t) { return backend::expire_if_passed(t, key, now_millis()); });
    if (!expired) co_return std::unexpected(std::move(expired).error());
    if (*expired) co_return -2;
  }
}

}  // namespace nuvrakv
