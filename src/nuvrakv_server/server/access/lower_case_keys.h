#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/access/database_metadata.h"

namespace nuvrakv::server {

// Moves the rights of every public key written with upper-case digits to
// its lower-case form, keeping the higher right (admin over write over
// read) where both forms hold one; true when anything moved.
bool lower_case_acl(DatabaseMetadata& record);

// Rewrites in lower case, once at start-up, the public keys that DB0's
// administrator and user sets and database records hold with upper-case
// digits, as they were kept as sent before. Set members are found by a
// cipher of their text, so an old upper-case member must be moved, not
// looked up. The error is the failure's text.
asio::awaitable<std::expected<void, std::string>> lower_case_stored_keys(DataStore& db0);

}  // namespace nuvrakv::server
