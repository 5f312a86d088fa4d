// Hashes: one record "H:" key ":" field per field, the value enciphered.
// Field names may hold ":", so every record under a hash's prefix is one of
// its fields.

#include "common/try.h"
#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/backend/key_listing.h"

namespace nuvrakv {
namespace {

using backend::ReadTable;
using backend::Walk;
using backend::WriteTable;

// Shared by hgetall and hvals, so both return fields in the order of the table walk. A hash
// without records gives an empty list, not an error.
BackendResult<std::vector<TextPair>> hash_fields(ReadTable& table, const std::string& key) {
  const std::string prefix = backend::hash_prefix(key);
  std::vector<TextPair> fields;
  RETURN_IF_ERROR(table.walk_prefix(prefix, [&](std::string& record, std::string& value) {
    // The field name is what follows the prefix: "H:a:c:f" read under "H:a:" yields the field
    // "c:f".
    fields.emplace_back(record.substr(prefix.size()), std::move(value));
    return Walk::Continue;
  }));
  return fields;
}

}  // namespace

asio::awaitable<BackendResult<std::optional<std::string>>> Backend::hget(std::string key, std::string field) {
  // The parameters are taken by value and so live in the coroutine's frame; the lambda's
  // references stay valid while the read is awaited. The same holds for the methods below.
  co_return co_await read([&](ReadTable& t) { return t.get(backend::hash_field_key(key, field)); });
}

asio::awaitable<BackendResult<bool>> Backend::hset(std::string key, std::string field, std::string stored) {
  co_return co_await write([&](WriteTable& t) -> BackendResult<bool> {
    const std::string record = backend::hash_field_key(key, field);
    // Presence must be read before the insert, which would make it true in any case. The result is
    // true for a new field and false for an overwritten one.
    ASSIGN_OR_RETURN(bool present, t.contains(record));
    RETURN_IF_ERROR(t.insert(record, stored));
    return !present;
  });
}

asio::awaitable<BackendResult<bool>> Backend::hexists(std::string key, std::string field) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<bool> {
    // Fetches the value merely to see whether there is one; the value itself is dropped.
    ASSIGN_OR_RETURN(auto found, t.get(backend::hash_field_key(key, field)));
    return found.has_value();
  });
}

asio::awaitable<BackendResult<std::vector<TextPair>>> Backend::hgetall(std::string key) {
  co_return co_await read([&](ReadTable& t) { return hash_fields(t, key); });
}

asio::awaitable<BackendResult<void>> Backend::hmset(std::string key, std::vector<TextPair> fields) {
  co_return co_await write([&](WriteTable& t) -> BackendResult<void> {
    // Fields are written in the order given, so a name listed twice keeps its last value. An error
    // part way ends the write with that error.
    for (const auto& [field, stored] : fields) RETURN_IF_ERROR(t.insert(backend::hash_field_key(key, field), stored));
    return {};
  });
}

asio::awaitable<BackendResult<bool>> Backend::hsetnx(std::string key, std::string field, std::string stored) {
  co_return co_await write([&](WriteTable& t) -> BackendResult<bool> {
    const std::string record = backend::hash_field_key(key, field);
    // The test and the insert share one write call, so the decision and the change belong to the
    // same transaction.
    ASSIGN_OR_RETURN(bool present, t.contains(record));
    if (present) return false;
    RETURN_IF_ERROR(t.insert(record, stored));
    return true;
  });
}

asio::awaitable<BackendResult<std::uint64_t>> Backend::hdel(std::string key, std::vector<std::string> fields) {
  co_return co_await write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    std::uint64_t removed = 0;
    for (const std::string& field : fields) {
      // A field named twice counts once, since its second remove finds no record.
      ASSIGN_OR_RETURN(bool was, t.remove(backend::hash_field_key(key, field)));
      removed += was ? 1 : 0;
    }
    return removed;
  });
}

asio::awaitable<BackendResult<std::uint64_t>> Backend::hlen(std::string key) {
  // No field count is stored with a hash, so the length comes from counting the records under its
  // prefix.
  co_return co_await read(
      [&](ReadTable& t) { return backend::count_keys_with_prefix(t, backend::hash_prefix(key)); });
}

asio::awaitable<BackendResult<std::vector<std::string>>> Backend::hkeys(std::string key) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<std::vector<std::string>> {
    const std::string prefix = backend::hash_prefix(key);
    // No ownership test is passed, because a field name may itself hold ":" and no form of the
    // rest could rule a record out.
    ASSIGN_OR_RETURN(auto records, backend::owned_keys(t, prefix, nullptr));
    // Cuts the prefix off in place, turning each record key into its bare field name.
    for (std::string& record : records) record.erase(0, prefix.size());
    return records;
  });
}

asio::awaitable<BackendResult<std::vector<std::string>>> Backend::hvals(std::string key) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<std::vector<std::string>> {
    // Names and values are both read, then the names are discarded.
    ASSIGN_OR_RETURN(auto fields, hash_fields(t, key));
    std::vector<std::string> values;
    values.reserve(fields.size());
    for (auto& field : fields) values.push_back(std::move(field.second));
    return values;
  });
}

asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> Backend::hmget(std::string key,
                                                                                      std::vector<std::string> fields) {
  co_return co_await read([&](ReadTable& t) -> BackendResult<std::vector<std::optional<std::string>>> {
    std::vector<std::optional<std::string>> values;
    values.reserve(fields.size());
    for (const std::string& field : fields) {
      ASSIGN_OR_RETURN(auto value, t.get(backend::hash_field_key(key, field)));
      // A missing field adds an empty optional instead of being skipped, so values[i] answers
      // fields[i], and a field asked for twice appears twice.
      values.push_back(std::move(value));
    }
    return values;
  });
}

}  // namespace nuvrakv
