#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/access/access_level.h"
#include "src/nuvrakv_server/server/access/database_metadata.h"
#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// The administration records of DB0.
inline constexpr std::string_view admins_key = "admin:server:admins";      // set of public keys
inline constexpr std::string_view users_key = "admin:users";               // set of public keys
inline constexpr std::string_view user_secrets_key = "admin:user_secrets";  // hash: user name to digest
inline constexpr std::string_view secrets_key = "admin:secrets";           // hash: digest to user name or "admin"
inline constexpr std::string_view database_record_prefix = "admin:db:";
inline constexpr std::string_view database_record_pattern = "admin:db:*";

// "admin:db:" and the number in decimal.
std::string database_record_key(std::uint64_t db);

// The number a record key names: the rest after "admin:db:" read as an
// unsigned decimal; none for any other key.
std::optional<std::uint64_t> database_record_number(std::string_view key);

// DB0 held for reading while the logins and the administration commands
// work on its records. DB0 is opened at start-up and never closed.
class Db0Access {
 public:
  DataStore& db0() const { return *guard_.get(); }

 private:
  friend asio::awaitable<std::optional<Db0Access>> enter_db0(const ServerState& state);
  Db0Access(BackendHandle handle, async::AsyncRwLock<DataStore>::ReadGuard guard)
      : handle_(std::move(handle)), guard_(std::move(guard)) {}
  BackendHandle handle_;
  async::AsyncRwLock<DataStore>::ReadGuard guard_;
};

// DB0's handle, held for reading; none when DB0 is not open. The registry's
// lock is held only to find the handle, so no lock is held inside another.
asio::awaitable<std::optional<Db0Access>> enter_db0(const ServerState& state);

// What a reader of one database record found.
struct RecordAbsent {};
struct RecordUnreadable {};  // the text is no record
struct RecordReadFailed {
  std::string text;  // the backend error's text
};
using RecordRead = std::variant<DatabaseMetadata, RecordAbsent, RecordUnreadable, RecordReadFailed>;

asio::awaitable<RecordRead> read_database_record(DataStore& db0, std::uint64_t db);

// The rights of `identity` (a public key, or "user:" and a name) on every
// database whose record names it, by the records' `db_number`. Records and
// listings that cannot be read give no right.
asio::awaitable<PermissionMap> load_user_permissions(DataStore& db0, std::string_view identity);

// As `load_user_permissions`, but a listing or record that cannot be read
// is the error (its text), not a right fewer.
asio::awaitable<std::expected<PermissionMap, std::string>> read_user_permissions(DataStore& db0,
                                                                                 std::string_view identity);

// What a public key may do, read afresh: a server administrator, or rights
// on databases. Without DB0 only the configured keys are administrators.
struct KeyStanding {
  bool server_admin = false;
  PermissionMap permissions;
};
asio::awaitable<KeyStanding> key_standing(const ServerState& state, std::string_view pubkey);

// The standing of a public key in DB0; a failed read is the error (its text).
asio::awaitable<std::expected<KeyStanding, std::string>> read_key_standing(DataStore& db0,
                                                                           std::string_view pubkey);

// Whether database `db` is readable without login: its record's
// `public_read`, false for 0 and when the record is absent, unreadable or
// cannot be read. Answered from the public-flag cache when it can be.
asio::awaitable<bool> read_public_flag(const ServerState& state, std::uint64_t db);

// A list of one member, built outside the coroutines that pass it: g++ 12
// cannot compile an initializer list inside a co_await expression.
std::vector<std::string> single(std::string member);

// A key or identity as log lines show it: its first 16 characters.
std::string_view log_form(std::string_view text);

}  // namespace nuvrakv::server
