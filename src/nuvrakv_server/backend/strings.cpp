// Strings, expiry deadlines and key removal.

#include "common/try.h"
#include "src/nuvrakv_server/backend/backend.h"

namespace nuvrakv {
namespace {

using backend::ReadTable;
using backend::WriteTable;

// What a read of one key's bare record and deadline finds in one snapshot.
struct StringProbe {
  // Absent when the key has no deadline.
  std::optional<std::uint64_t> deadline;
  // Absent when there is no bare record; an empty text is still a value.
  std::optional<std::string> value;
};

// Both reads share one transaction, so a value is never paired with a deadline from a different
// write.
BackendResult<StringProbe> probe_string(ReadTable& table, const std::string& key) {
  ASSIGN_OR_RETURN(auto deadline, backend::read_deadline(table, key));
  ASSIGN_OR_RETURN(auto value, table.get(key));
  return StringProbe{deadline, std::move(value)};
}

// The bare record of `key` after the expiry check: a key whose deadline has
// passed is deleted whole in a write that re-reads the deadline, so a key
// stored again meanwhile is kept (and read once more).
asio::awaitable<BackendResult<std::optional<std::string>>> live_string(Backend& db, const std::string& key) {
  // `key` is a reference kept across suspensions; it stays valid because the calling coroutine
  // owns the string and awaits this one.
  auto probe = co_await db.read([&](ReadTable& t) { return probe_string(t, key); });
  if (!probe) co_return std::unexpected(std::move(probe).error());
  // The usual path ends here after a single read; a write is started only for a passed deadline.
  if (!backend::deadline_passed(probe->deadline, now_millis())) co_return std::move(probe->value);
  auto expired =
      co_await db.write([&](WriteTable& t) { return backend::expire_if_passed(t, key, now_millis()); });
  if (!expired) co_return std::unexpected(std::move(expired).error());
  // False means the write found the deadline no longer passed, so the value from the first probe
  // is out of date and is read again.
  if (*expired) co_return std::nullopt;
  co_return co_await db.read([&](ReadTable& t) { return t.get(key); });
}

}  // namespace

asio::awaitable<BackendResult<std::optional<std::string>>> Backend::get(std::string key) {
  co_return co_await live_string(*this, key);
}

asio::awaitable<BackendResult<void>> Backend::set_string(std::string key, std::string stored) {
  // Capturing by reference works because the parameters live in the coroutine frame until the
  // awaited write is done.
  co_return co_await write([&](WriteTable& t) { return backend::store_string(t, key, stored); });
}

asio::awaitable<BackendResult<bool>> Backend::exists(std::string key) {
  auto value = co_await live_string(*this, key);
  if (!value) co_return std::unexpected(std::move(value).error());
  // Tests presence, not content: a key that stores an empty text exists.
  co_return value->has_value();
}

// Looks in a read first, so keys that are not due cost no write. The result is the write's own
// check, which may find that the deadline has changed since.
asio::awaitable<BackendResult<bool>> Backend::check_expiry(std::string key) {
  auto deadline = co_await read([&](ReadTable& t) { return backend::read_deadline(t, key); });
  if (!deadline) co_return std::unexpected(std::move(deadline).error());
  if (!backend::deadline_passed(*deadline, now_millis())) co_return false;
  co_return co_await write([&](WriteTable& t) { return backend::expire_if_passed(t, key, now_millis()); });
}

asio::awaitable<BackendResult<bool>> Backend::expire_at(std::string key, std::uint64_t deadline_millis) {
  auto probe = co_await read([&](ReadTable& t) { return probe_string(t, key); });
  if (!probe) co_return std::unexpected(std::move(probe).error());
  // Nothing to stamp and nothing to remove. With a passed deadline the call goes on even without a
  // value, because the removal is still due.
  if (!probe->value && !backend::deadline_passed(probe->deadline, now_millis())) co_return false;
  // The expiry check, the existence test and the new deadline in one write.
  co_return co_await write([&](WriteTable& t) -> BackendResult<bool> {
    // One clock value serves the whole transaction.
    const std::uint64_t now = now_millis();
    ASSIGN_OR_RETURN(bool expired, backend::expire_if_passed(t, key, now));
    if (expired) return false;
    // Asked again despite the probe, since the key may have been deleted between the read and this
    // write.
    ASSIGN_OR_RETURN(bool present, t.contains(key));
    if (!present) return false;
    RETURN_IF_ERROR(t.insert(backend::expiry_key(key), std::to_string(deadline_millis)));
    return true;
  });
}

// Gives -2 for a missing key, -1 for a key without a deadline, and otherwise the whole seconds
// left, rounded down: 2999 ms gives 2 and 999 ms gives 0.
asio::awaitable<BackendResult<std::int64_t>> Backend::ttl_seconds(std::string key) {
  for (;;) {
    auto probe = co_await read([&](ReadTable& t) { return probe_string(t, key); });
    if (!probe) co_return std::unexpected(std::move(probe).error());
    // The check and the subtraction use the same time; a second clock reading could pass the
    // deadline and make the unsigned difference wrap.
    const std::uint64_t now = now_millis();
    if (!backend::deadline_passed(probe->deadline, now)) {
      if (!probe->value) co_return -2;
      if (!probe->deadline) co_return -1;
      co_return static_cast<std::int64_t>((*probe->deadline - now) / 1000);
    }
    auto expired = co_await write([&](WriteTable& t) { return backend::expire_if_passed(t, key, now_millis()); });
    if (!expired) co_return std::unexpected(std::move(expired).error());
    // If the write did not expire the key, it was changed after the probe, and the loop answers
    // from a fresh one.
    if (*expired) co_return -2;
  }
}

asio::awaitable<BackendResult<std::uint64_t>> Backend::delete_key(std::vector<std::string> keys) {
  co_return co_await write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    std::uint64_t removed = 0;
    for (const std::string& key : keys) {
      ASSIGN_OR_RETURN(bool held, backend::delete_key_records(t, key));
      // Counts keys, not records: a key made of many records adds one, and a key that held nothing
      // adds none.
      removed += held ? 1 : 0;
    }
    return removed;
  });
}

// One snapshot serves all keys. The result has one slot per requested key in the same order, empty
// where no record exists, so callers can match them by position.
asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> Backend::mget(std::vector<std::string> keys) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> values;
    values.reserve(keys.size());
    for (const std::string& key : keys) {
      ASSIGN_OR_RETURN(auto value, t.get(key));
      values.push_back(std::move(value));
    }
    return values;
  });
}

// All pairs go into a single write, and the first failing insert ends it with that error.
asio::awaitable<BackendResult<void>> Backend::mset(std::vector<TextPair> pairs) {
  co_return co_await write([&](WriteTable& t) -> BackendResult<void> {
    for (const auto& [key, stored] : pairs) RETURN_IF_ERROR(t.insert(key, stored));
    return {};
  });
}

asio::awaitable<BackendResult<bool>> Backend::setnx(std::string key, std::string stored) {
  // The test and the insert share one write, so no other writer can store the key between them.
  co_return co_await write([&](WriteTable& t) -> BackendResult<bool> {
    ASSIGN_OR_RETURN(bool present, t.contains(key));
    if (present) return false;
    RETURN_IF_ERROR(t.insert(key, stored));
    return true;
  });
}

}  // namespace nuvrakv
