/*
 * Answers false for any database number, reading neither argument.
 */
#include "src/nuvrakv_server/server/db0_metadata.h"

namespace nuvrakv::server {

asio::awaitable<bool> read_public_flag(const DatabaseHandle&, std::uint64_t) { co_return false; }

}  // namespace nuvrakv::server
