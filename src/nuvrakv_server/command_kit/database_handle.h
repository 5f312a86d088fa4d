#pragma once

// How the executor and the registry hold one open database.

#include <memory>

#include "src/nuvrakv_server/async/async_rw_lock.h"

namespace nuvrakv {
class DataStore;
class VectorStore;
}  // namespace nuvrakv

namespace nuvrakv::async {
// The backend synchronises its own storage; its lock only keeps COMPACT
// apart from the commands that use the database.
template <>
inline constexpr bool kSharedHoldMayWrite<DataStore> = true;
}  // namespace nuvrakv::async

namespace nuvrakv::server {

// One open database's backend under its own lock: the executor holds it for
// reading (for writing where the command's row says so) while a handler
// runs. Holding a handle keeps the database open.
using BackendHandle = std::shared_ptr<async::AsyncRwLock<DataStore>>;
using VectorStoreHandle = std::shared_ptr<VectorStore>;

}  // namespace nuvrakv::server
