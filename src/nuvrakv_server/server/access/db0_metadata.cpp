/*
 * Answers false for whichever database is asked, using neither argument.
 */
#include "src/nuvrakv_server/server/access/db0_metadata.h"

namespace nuvrakv::server {

asio::awaitable<bool> read_public_flag(const BackendHandle&, std::uint64_t) { co_return false; }

}  // namespace nuvrakv::server
