// Strings, keys and the whole database of DataStore.

#include "src/nuvrakv_server/data_store/data_store.h"

#include "common/try.h"

namespace nuvrakv {
namespace {

using backend::WriteTable;

// The key's string value, deciphered, after the expiry check inside the
// caller's write; absent when there is none.
BackendResult<std::optional<std::string>> live_plain_value(WriteTable& table, const CipherKey& key,
                                                           const std::string& name, std::uint64_t now) {
  RETURN_IF_ERROR(backend::expire_if_passed(table, name, now));
  ASSIGN_OR_RETURN(auto stored, table.get(name));
  return decrypt_optional(key, std::move(stored));
}

}  // namespace

DataStore::DataStore(Backend backend, std::string_view key_text)
    : backend_(std::move(backend)), cipher_key_(derive_cipher_key(key_text)) {}

DataStore DataStore::in_turn(backend::WriteTurn& turn) const {
  return DataStore(backend_.in_turn(turn), cipher_key_);
}

BackendResult<DataStore> DataStore::open(std::filesystem::path path, std::string_view key_text,
                                                       BackendOptions options) {
  ASSIGN_OR_RETURN(auto inner, Backend::open(std::move(path), options));
  return DataStore(std::move(inner), key_text);
}

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::get(std::string key) {
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.get(std::move(key)));
  co_return decrypt_optional(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<void>> DataStore::set(std::string key, std::string value) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  co_return co_await backend_.set_string(std::move(key), std::move(stored));
}

asio::awaitable<BackendResult<bool>> DataStore::set_with_options(std::string key, std::string value,
                                                                        SetOptions options) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<bool> {
    const std::uint64_t now = now_millis();
    if (options.nx || options.xx) {
      RETURN_IF_ERROR(backend::expire_if_passed(t, key, now));
      ASSIGN_OR_RETURN(bool present, t.contains(key));
      if ((options.nx && present) || (options.xx && !present)) return false;
    }
    RETURN_IF_ERROR(backend::store_string(t, key, stored));
    if (options.deadline_millis) {
      RETURN_IF_ERROR(t.insert(backend::expiry_key(key), std::to_string(*options.deadline_millis)));
    }
    return true;
  });
}

asio::awaitable<BackendResult<bool>> DataStore::setnx(std::string key, std::string value) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  co_return co_await backend_.setnx(std::move(key), std::move(stored));
}

asio::awaitable<BackendResult<void>> DataStore::setex(std::string key, std::uint64_t deadline_millis,
                                                             std::string value) {
  CO_ASSIGN_OR_RETURN(bool stored,
                      co_await set_with_options(std::move(key), std::move(value), {.deadline_millis = deadline_millis}));
  (void)stored;
  co_return BackendResult<void>{};
}

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::getset(std::string key,
                                                                                    std::string value) {
  CO_ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(value)));
  CO_ASSIGN_OR_RETURN(auto old, co_await backend_.write([&](WriteTable& t) -> BackendResult<std::optional<std::string>> {
    RETURN_IF_ERROR(backend::expire_if_passed(t, key, now_millis()));
    ASSIGN_OR_RETURN(auto previous, t.get(key));
    RETURN_IF_ERROR(backend::store_string(t, key, stored));
    return previous;
  }));
  // Deciphered after the write, which stands even when this fails.
  co_return decrypt_optional(cipher_key_, std::move(old));
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::append(std::string key, std::string value) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    ASSIGN_OR_RETURN(auto old, live_plain_value(t, cipher_key_, key, now_millis()));
    std::string joined = old ? std::move(*old) + value : value;
    const std::uint64_t length = joined.size();
    ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::move(joined)));
    RETURN_IF_ERROR(backend::store_string(t, key, stored));
    return length;
  });
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::incr_by(std::string key, std::int64_t delta) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::int64_t> {
    ASSIGN_OR_RETURN(auto old, live_plain_value(t, cipher_key_, key, now_millis()));
    ASSIGN_OR_RETURN(std::int64_t next, backend::step_counter(key, old, delta));
    ASSIGN_OR_RETURN(auto stored, encrypt_value(cipher_key_, std::to_string(next)));
    RETURN_IF_ERROR(backend::store_string(t, key, stored));
    return next;
  });
}

asio::awaitable<BackendResult<std::vector<std::optional<std::string>>>> DataStore::mget(
    std::vector<std::string> keys) {
  CO_ASSIGN_OR_RETURN(auto stored, co_await backend_.mget(std::move(keys)));
  co_return decrypt_optionals(cipher_key_, std::move(stored));
}

asio::awaitable<BackendResult<void>> DataStore::mset(std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& [key, value] : pairs) {
    CO_ASSIGN_OR_RETURN(value, encrypt_value(cipher_key_, std::move(value)));
  }
  co_return co_await backend_.mset(std::move(pairs));
}

asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::keys(std::optional<std::string> pattern) {
  co_return co_await backend_.keys(std::move(pattern));
}

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::key_type(std::string key) {
  co_return co_await backend_.key_type(std::move(key));
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::dbsize() { co_return co_await backend_.dbsize(); }

asio::awaitable<BackendResult<std::uint64_t>> DataStore::delete_keys(std::vector<std::string> keys) {
  co_return co_await backend_.delete_key(std::move(keys));
}

asio::awaitable<BackendResult<bool>> DataStore::exists(std::string key) {
  co_return co_await backend_.exists(std::move(key));
}

asio::awaitable<BackendResult<bool>> DataStore::expire_at(std::string key, std::uint64_t deadline_millis) {
  co_return co_await backend_.expire_at(std::move(key), deadline_millis);
}

asio::awaitable<BackendResult<std::int64_t>> DataStore::ttl_seconds(std::string key) {
  co_return co_await backend_.ttl_seconds(std::move(key));
}

asio::awaitable<BackendResult<void>> DataStore::flush_all() { co_return co_await backend_.flush_all(); }

asio::awaitable<BackendResult<CompactOutcome>> DataStore::compact() { co_return co_await backend_.compact(); }

asio::awaitable<BackendResult<void>> DataStore::commit_durably() { co_return co_await backend_.commit_durably(); }

asio::awaitable<BackendResult<void>> DataStore::close() { co_return co_await backend_.close(); }

}  // namespace nuvrakv
