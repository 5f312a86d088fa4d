// DataStore's construction, its keys and the whole database.

#include "src/nuvrakv_server/data_store/data_store.h"

#include "common/try.h"
#include "src/nuvrakv_server/backend/key_listing.h"

namespace nuvrakv {

using backend::ReadTable;
using backend::WriteTable;

// The key is derived from the text once, here; later operations use the stored result.
DataStore::DataStore(Backend backend, std::string_view key_text)
    : backend_(std::move(backend)), cipher_key_(derive_cipher_key(key_text)) {}

// Uses the private constructor, which copies the derived key, so making a store for one command
// costs no new derivation.
DataStore DataStore::in_turn(backend::WriteTurn& turn) const {
  return DataStore(backend_.in_turn(turn), cipher_key_);
}

// A failed open returns the backend's error before any DataStore is built or key derived.
BackendResult<DataStore> DataStore::open(std::filesystem::path path, std::string_view key_text,
                                         BackendOptions options) {
  ASSIGN_OR_RETURN(auto inner, Backend::open(std::move(path), options));
  return DataStore(std::move(inner), key_text);
}

// Capturing by reference is sound here: `pattern` lives in this coroutine's frame, which stays
// alive until the awaited read has finished. The other operations below rely on the same.
asio::awaitable<BackendResult<std::vector<std::string>>> DataStore::keys(std::optional<std::string> pattern) {
  co_return co_await backend_.read([&](ReadTable& t) { return backend::list_keys(t, pattern); });
}

asio::awaitable<BackendResult<std::optional<std::string>>> DataStore::key_type(std::string key) {
  co_return co_await backend_.read([&](ReadTable& t) { return backend::probe_key_type(t, key); });
}

asio::awaitable<BackendResult<std::uint64_t>> DataStore::dbsize() {
  co_return co_await backend_.read([&](ReadTable& t) { return backend::count_keys(t); });
}

// All keys go in one write transaction. The first error leaves the loop and becomes the result, so
// the keys after it are not tried.
asio::awaitable<BackendResult<std::uint64_t>> DataStore::delete_keys(std::vector<std::string> keys) {
  co_return co_await backend_.write([&](WriteTable& t) -> BackendResult<std::uint64_t> {
    std::uint64_t removed = 0;
    for (const std::string& key : keys) {
      ASSIGN_OR_RETURN(bool held, backend::delete_key_records(t, key));
      // Keys that held nothing are passed over without an error: three names of which one is
      // absent give 2.
      removed += held ? 1 : 0;
    }
    return removed;
  });
}

asio::awaitable<BackendResult<void>> DataStore::flush_all() { co_return co_await backend_.flush_all(); }

// Takes no lock of its own; the lock in BackendHandle is what keeps COMPACT apart from commands
// using the database.
asio::awaitable<BackendResult<CompactOutcome>> DataStore::compact() { co_return co_await backend_.compact(); }

asio::awaitable<BackendResult<void>> DataStore::commit_durably() { co_return co_await backend_.commit_durably(); }

asio::awaitable<BackendResult<void>> DataStore::close() { co_return co_await backend_.close(); }

}  // namespace nuvrakv
