// Key listing, type probe and counting.

#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/backend/key_listing.h"

namespace nuvrakv {

using backend::ReadTable;

// The lambda captures `pattern` by reference. That holds because the parameter is taken by value
// and so lives in this coroutine's frame until the awaited read is done; `key` in `key_type`
// relies on the same.
asio::awaitable<BackendResult<std::vector<std::string>>> Backend::keys(std::optional<std::string> pattern) {
  co_return co_await read([&](ReadTable& t) { return backend::list_keys(t, pattern); });
}

asio::awaitable<BackendResult<std::optional<std::string>>> Backend::key_type(std::string key) {
  co_return co_await read([&](ReadTable& t) { return backend::probe_key_type(t, key); });
}

asio::awaitable<BackendResult<std::uint64_t>> Backend::dbsize() {
  co_return co_await read([&](ReadTable& t) { return backend::count_keys(t); });
}

}  // namespace nuvrakv
