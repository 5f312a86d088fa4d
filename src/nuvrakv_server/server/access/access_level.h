#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace nuvrakv::server {

// A user's right on one database, in rising order.
enum class Permission : std::uint8_t { Read = 0, Write = 1, Admin = 2 };

// How a session is logged in. `DatabaseAdmin` lists the databases where the
// user holds Admin; `Anonymous` is the state at connect.
struct ServerAdminLevel {
  bool operator==(const ServerAdminLevel&) const = default;
};
struct DatabaseAdminLevel {
  std::vector<std::uint64_t> databases;
  bool operator==(const DatabaseAdminLevel&) const = default;
};
struct UserLevel {
  bool operator==(const UserLevel&) const = default;
};
struct AnonymousLevel {
  bool operator==(const AnonymousLevel&) const = default;
};
using AccessLevel = std::variant<ServerAdminLevel, DatabaseAdminLevel, UserLevel, AnonymousLevel>;

using PermissionMap = std::map<std::uint64_t, Permission>;

// What an issued token grants: a snapshot of the key's standing at TOKEN
// time. AUTH reads the standing afresh from DB0 all the same.
struct TokenGrant {
  std::string pubkey;  // as the client sent it to TOKEN
  PermissionMap permissions;
  std::uint64_t issued_at = 0;  // Unix seconds
  bool server_admin = false;
};

}  // namespace nuvrakv::server
