#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nuvrakv::server {

// The name of a user in an access-control list: a public key as the client
// typed it, or "user:" followed by the name of a user made with a secret.
using AclIdentity = std::string;

// The record of one created database, kept in DB0 under "admin:db:" and its
// number as compact JSON.
struct DatabaseMetadata {
  std::uint64_t db_number = 0;
  std::string encryption_key = {};  // the key text the database is opened with
  std::int64_t created_at = 0;  // Unix seconds
  std::string status = {};
  std::map<AclIdentity, std::string> acl = {};  // identity to "read", "write" or "admin"
  bool public_read = false;

  // The members in the order above, no whitespace, RFC 8259 escapes; the
  // empty text should the writer ever fail.
  std::string to_json() const;
  // A JSON object of the six members in any order (unknown members skipped,
  // `public_read` optional, each member at most once), or an array of the
  // six values in that order whose last may be left out; none otherwise.
  static std::optional<DatabaseMetadata> from_json(std::string_view text);

  bool operator==(const DatabaseMetadata&) const = default;
};

}  // namespace nuvrakv::server
