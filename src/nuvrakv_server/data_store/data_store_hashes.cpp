// Hashes of DataStore: one record "H:" key ":" field per field, the value
// enciphered. Field names may hold ":", so every record under a hash's
// prefix is one of its fields.

#include "common/try.h"
#include "src/nuvrakv_server/backend/key_listing.h"
#include "src/nuvrakv_server/data_store/data_store.h"

namespace nuvrakv {

using backend::ReadTable;
using backend::WriteTable;

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::hget(std::string key, std::string field) {
  // The read yields the enciphered value, and the deciphering waits until the read has ended, so
  // no transaction is held open for cipher work.
  CO_ASSIGN_OR_RETURN(auto stored,
                      co_await backend_.read([&](ReadTable& t) { return t.get(backend::hash_field_key(key, field)); }));
  co_return decrypt_optional(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<bool>> DataStore::hset(std::string key, std::string field, std::string value) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  const std::string record = backend::hash_field_key(key, field);
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<bool> {
    // replace reports whether the record was there before, and the result is the opposite: true
    // when the field is new, false when an old value was overwritten.
    ASSIGN_OR_RETURN(bool present, t.replace(record, stored));
    return !present;
  });
}

asio::awaitable<BackendResult<bool>> DataStore::hexists(std::string key, std::string field) {
  co_return co_await backend_.read([&](ReadTable& t) -> BackendResult<bool> {
    ASSIGN_OR_RETURN(auto found, t.get(backend::hash_field_key(key, field)));
    // Only the presence of the record counts. The value is not deciphered, so a field whose value
    // would fail to decipher still exists here.
    return found.has_value();
  });
}

asio::awaitable<BackendResult<std::vector<std::pair<std::string, std::string>>>> DataStore::hgetall(
    std::string key) {
  CO_ASSIGN_OR_RETURN(auto fields, co_await backend_.read([&](ReadTable& t) { return backend::hash_fields(t, key); }));
  // Deciphering starts once the read is over and writes through the reference into fields. Field
  // names are left alone, since they come from the record key in plain text.
  for (auto& [field, value] : fields) {
    CO_ASSIGN_OR_RETURN(value, decrypt_value(cipher_key_, value));
  }
  co_return fields;
}

asio::awaitable<BackendResult<void>> DataStore::hmset(std::string key,
                                                      std::vector<std::pair<std::string, std::string>> fields) {
  for (auto& [field, value] : fields) {
    CO_ASSIGN_OR_RETURN(value, encrypt_value(cipher_key_, std::move(value)));
  }
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<void> {
    // The pairs are inserted in the order given and insert overwrites, so when a field occurs
    // twice, as in f=1 then f=2, the later value stays. An error on one pair leaves the lambda at
    // once, with the remaining pairs untouched.
    for (const auto& [field, stored] : fields) RETURN_IF_ERROR(t.insert(backend::hash_field_key(key, field), stored));
    return {};
  });
}

asio::awaitable<BackendResult<bool>> DataStore::hsetnx(std::string key, std::string field, std::string value) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  const std::string record = backend::hash_field_key(key, field);
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<bool> {
    // The test for an existing record and the write are one table operation inside the
    // transaction, and its answer is passed on: true when the value was stored, false when the
    // field already had one.
    return t.insert_absent(record, stored);
  });
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::hincrby(std::string key, std::string field,
                                                                std::int64_t delta) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::int64_t> {
    const std::string record = backend::hash_field_key(key, field);
    // The old value is read through the same table that takes the insert below, so the sum cannot
    // be based on a value another write has since replaced.
    ASSIGN_OR_RETURN(auto stored, t.get(record));
    ASSIGN_OR_RETURN(auto old, decrypt_optional(cipher_key_, std::move(stored)));
    ASSIGN_OR_RETURN(std::int64_t next, backend::step_counter(key + ":" + field, old, delta));
    ASSIGN_OR_RETURN(auto enciphered, encrypt_value(cipher_key_, std::to_string(next)));
    RETURN_IF_ERROR(t.insert(record, enciphered));
    return next;
  });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::hdel(std::string key, std::vector<std::string> fields) {
  // The names are overwritten by their record keys to reuse the vector, so from here on fields
  // holds keys. It is this coroutine's own parameter, so the caller's strings are not affected.
  for (std::string& field : fields) field = backend::hash_field_key(key, field);
  co_return co_await backend_.write([&](WriteTable& t) { return backend::remove_records(t, fields); });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::hlen(std::string key) {
  // The fields are counted by their keys under the hash's prefix, so no value is deciphered.
  co_return co_await backend_.read(
      [&](ReadTable& t) { return backend::count_keys_with_prefix(t, backend::hash_prefix(key)); });
}

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::hkeys(std::string key) {
  co_return co_await backend_.read([&](ReadTable& t) -> BackendResult<std::vector<std::string>> {
    const std::string prefix = backend::hash_prefix(key);
    ASSIGN_OR_RETURN(auto records, backend::owned_keys(t, prefix, nullptr));
    // The prefix is cut by length and not by searching for ":", which a field name may contain.
    // For key user and field a:b the record is H:user:a:b, the prefix H:user: has 7 characters,
    // and a:b is left.
    for (std::string& record : records) record.erase(0, prefix.size());
    return records;
  });
}

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::hvals(std::string key) {
  // Only the values leave the transaction; the names that hash_fields returns with them are
  // dropped. Values come in the same order as in hgetall, since both walk the result of
  // hash_fields.
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.read([&](ReadTable& t) -> BackendResult<std::vector<std::string>> {
    ASSIGN_OR_RETURN(auto fields, backend::hash_fields(t, key));
    std::vector<std::string> values;
    values.reserve(fields.size());
    for (auto& field : fields) values.push_back(std::move(field.second));
    return values;
  }));
  co_return decrypt_values(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> DataStore::hmget(
    std::string key, std::vector<std::string> fields) {
  // As in hdel, the vector is reused and holds record keys afterwards, which is the form
  // read_records is given.
  for (std::string& field : fields) field = backend::hash_field_key(key, field);
  CO_ASSIGN_OR_RETURN(auto stored,
                      co_await backend_.read([&](ReadTable& t) { return backend::read_records(t, fields); }));
  co_return decrypt_optionals(cipher_key_, std::move(stored));
}

}  // namespace nuvrakv
