#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/nuvrakv_server/server/client_session.h"

namespace nuvrakv::server {

// "read", "write" or "admin" in any letter case (full Unicode lower-casing);
// nothing else, not even with spaces around it.
std::optional<Permission> parse_permission(std::string_view text);

// The lower-case word a permission is stored as.
std::string_view permission_word(Permission permission);

// Whether the session may change the rights on database `db`: server
// administrators always, others with an Admin permission there.
bool is_db_admin(const ClientSession& session, std::uint64_t db);

// Whether the session may use database `db` at all: server administrators
// always; others never on database 0, and elsewhere only with a permission.
bool can_access_db(const ClientSession& session, std::uint64_t db);

struct CommandSpec;

// Whether the session may run the command of row `command` (null for a name
// without a row) on its current database, given its permission there and
// the row's flags.
bool can_execute(const ClientSession& session, const CommandSpec* command);

}  // namespace nuvrakv::server
