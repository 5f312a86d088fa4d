#pragma once

#include <cstdint>
#include <string_view>

#include "src/nuvrakv_server/server/client_session.h"

namespace nuvrakv::server {

// Whether the session may use database `db` at all: server administrators
// always; others never on database 0, and elsewhere only with a permission.
bool can_access_db(const ClientSession& session, std::uint64_t db);

// Whether the session may run the upper-cased command `name` on its current
// database, given its permission there.
bool can_execute(const ClientSession& session, std::string_view name);

}  // namespace nuvrakv::server
