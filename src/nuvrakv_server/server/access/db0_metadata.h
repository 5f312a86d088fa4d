#pragma once

#include <cstdint>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/database_registry.h"

namespace nuvrakv::server {

// The `public_read` flag of database `db`'s metadata record in DB0 ("admin:db:"
// and the number); false when the record is absent, unreadable or does not
// parse. Takes DB0's handle for reading while the caller holds the registry's
// read lock. Access control reads the record; until it is built in, no
// database is public.
asio::awaitable<bool> read_public_flag(const BackendHandle& db0, std::uint64_t db);

}  // namespace nuvrakv::server
