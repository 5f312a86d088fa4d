/*
 * Creates numbered databases, switches their public reading on or off and reports on them, with
 * one metadata record per database in DB0 behind all three. A creation picks a number from the
 * record keys and the data directory, stores the record, then opens the database and writes a
 * first key into it. The two changing commands take the admin_records lock before they enter DB0
 * and hold it until they return, and both set the in-memory public flag after the record. Status
 * only reads, takes no such lock and keeps the key text out of its replies.
 */
#include <filesystem>

#include <fmt/format.h>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/protocol/utf8.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/server/access/session_login.h"
#include "src/nuvrakv_server/server/commands/admin.h"
#include "src/nuvrakv_server/server/commands/admin_records.h"
#include "src/nuvrakv_server/command_kit/arguments.h"
#include "src/nuvrakv_server/command_kit/replies.h"
#include "src/nuvrakv_server/server/database_registry.h"
#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::server {
namespace {

using protocol::RespValue;

// Numbers 1 to 999 can be given: with DB0, at most 1000 databases.
constexpr std::uint64_t highest_database = 999;

// What DATABASE.STATUS shows in place of a key text.
constexpr std::string_view key_mask = "********";

// The number DATABASE.CREATE gives next: one above the highest record, and
// past any number whose path holds anything without a record (a file, or a
// link, dangling or not, which is never followed), so an old file is never
// opened under a new key. None when no number is left.
asio::awaitable<std::variant<std::uint64_t, RespValue>> next_database_number(const ServerState& state,
                                                                           DataStore& db0) {
  auto keys = co_await db0.keys(std::string(database_record_pattern));
  if (!keys) co_return protocol::error_reply("ERR failed to list databases: " + keys.error().text());
  std::uint64_t highest = 0;
  for (const auto& key : *keys) {
    // A key whose tail is no number is passed over. The value under the key is not read, so a
    // damaged record still reserves its number.
    if (auto number = database_record_number(key)) highest = std::max(highest, *number);
  }
  std::filesystem::path data_dir;
  {
    // data_dir is copied out so that the registry guard ends with this block and is not held
    // during the file checks below.
    auto registry = co_await state.registry->read();
    data_dir = registry->data_dir;
  }
  // With 7 as the highest record the search starts at 8, and gaps below stay unused. The test on
  // highest guards the addition: for the largest 64-bit number, highest + 1 would wrap to 0, which
  // passes n <= 999.
  for (std::uint64_t n = highest + 1; highest < highest_database && n <= highest_database; ++n) {
    std::error_code ignored;
    const auto path = database_path(data_dir, n);
    // symlink_status looks at the link itself. Plain status would follow it and report a dangling
    // link as not found, and its number would be given out.
    const auto status = std::filesystem::symlink_status(path, ignored);
    if (!std::filesystem::exists(status)) co_return n;
    if (std::filesystem::is_symlink(status)) {
      logging::warn(logging::kServerTarget, "Database number {} skipped: {:?} is a symbolic link", n, path.string());
    }
  }
  co_return protocol::error_reply("ERR maximum number of databases reached");
}

// Lays the pairs out as one flat array of name, value, name, value, so two pairs give four
// elements. The values are copied because the elements of an initializer_list are const.
RespValue status_pairs(std::initializer_list<std::pair<std::string_view, RespValue>> pairs) {
  std::vector<RespValue> elements;
  for (const auto& [name, value] : pairs) {
    elements.push_back(protocol::bulk_reply(name));
    elements.push_back(value);
  }
  return RespValue::array(std::move(elements));
}

// The field order is part of the reply and differs from the rows of all_statuses, where
// public_read comes last and there is no key field.
RespValue one_status(const DatabaseMetadata& record) {
  return status_pairs({
      {"db_number", RespValue::integer(static_cast<std::int64_t>(record.db_number))},
      {"status", protocol::bulk_reply(record.status)},
      {"public_read", RespValue::integer(record.public_read ? 1 : 0)},
      {"created_at", RespValue::integer(record.created_at)},
      {"users", RespValue::integer(static_cast<std::int64_t>(record.acl.size()))},
      {"encryption_key", protocol::bulk_reply(key_mask)},
  });
}

// A failed listing gives an empty array. A record that cannot be read, has gone since the listing
// or does not parse is left out, so there may be fewer rows than keys.
asio::awaitable<RespValue> all_statuses(DataStore& db0) {
  std::vector<RespValue> statuses;
  auto keys = co_await db0.keys(std::string(database_record_pattern));
  if (!keys) co_return RespValue::array({});
  for (const auto& key : *keys) {
    auto text = co_await db0.get(key);
    if (!text || !*text) continue;
    auto record = DatabaseMetadata::from_json(**text);
    if (!record) continue;
    statuses.push_back(status_pairs({
        {"db_number", RespValue::integer(static_cast<std::int64_t>(record->db_number))},
        {"status", protocol::bulk_reply(record->status)},
        {"created_at", RespValue::integer(record->created_at)},
        {"users", RespValue::integer(static_cast<std::int64_t>(record->acl.size()))},
        {"public_read", RespValue::integer(record->public_read ? 1 : 0)},
    }));
  }
  co_return RespValue::array(std::move(statuses));
}

// An unknown word gives nullopt and not false, so the caller can refuse it instead of making the
// database private.
std::optional<bool> public_switch(std::string_view word) {
  const std::string lower = protocol::to_lower_full(word);
  if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") return true;
  if (lower == "off" || lower == "no" || lower == "false" || lower == "0") return false;
  return std::nullopt;
}

}  // namespace

asio::awaitable<RespValue> handle_database_create(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("DATABASE.CREATE");
  const std::string& key_text = context.args[0];
  if (key_text.empty()) co_return protocol::error_reply("ERR key text must not be empty");
  // Held to the end, so two creations cannot choose one number.
  auto serial = co_await context.state.access->admin_records.write();
  // Declared outside the block because the number is needed after DB0 has been left, when the new
  // database is opened.
  std::uint64_t n = 0;
  {
    auto db0 = co_await enter_db0(context.state);
    if (!db0) co_return db0_unavailable_reply();
    auto next = co_await next_database_number(context.state, db0->db0());
    if (auto* refusal = std::get_if<RespValue>(&next)) co_return std::move(*refusal);
    n = std::get<std::uint64_t>(next);
    const DatabaseMetadata record{.db_number = n,
                                  .encryption_key = key_text,
                                  .created_at = static_cast<std::int64_t>(unix_seconds_now()),
                                  .status = "active"};
    // The record comes before the file. If opening fails further down, the record stays, and the
    // next creation counts it and takes a higher number.
    auto stored = co_await db0->db0().set(database_record_key(n), record.to_json());
    if (!stored) co_return protocol::error_reply("ERR failed to store metadata: " + stored.error().text());
  }
  context.state.access->public_flags.set(n, false);

  auto opened = co_await open_database(*context.state.registry, n, key_text);
  if (!opened) co_return protocol::error_reply("ERR failed to create database: " + opened.error());
  {
    auto backend = co_await (*opened)->read();
    auto written = co_await backend->set("ping", "pong");
    if (!written) co_return protocol::error_reply("ERR failed to write test key: " + written.error().text());
  }
  logging::info(logging::kServerTarget, "Created database {}", n);
  co_return RespValue::integer(static_cast<std::int64_t>(n));
}

asio::awaitable<RespValue> handle_database_public(CommandContext& context) {
  const auto& args = context.args;
  if (args.size() < 2) co_return wrong_arguments_reply("DATABASE.PUBLIC", "DATABASE.PUBLIC <db_number> <on|off>");
  auto db = parse_database_number(args[0]);
  if (!db) co_return invalid_database_number_reply();
  // Refused before the second argument is looked at, so "0 maybe" gets this text and not the one
  // about the value.
  if (*db == 0) co_return protocol::error_reply("ERR cannot make database 0 public (admin database)");
  auto make_public = public_switch(args[1]);
  // Asks whether the word was understood, not what it said: "off" gives an optional holding false,
  // which passes.
  if (!make_public) co_return protocol::error_reply("ERR invalid value, use 'on' or 'off'");

  // Read, change and write back all happen under this lock. Otherwise another change to the same
  // record, made in between, would be lost when this older copy is written.
  auto serial = co_await context.state.access->admin_records.write();
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  auto record = co_await record_for_change(db0->db0(), *db);
  if (auto* refusal = std::get_if<RespValue>(&record)) co_return std::move(*refusal);
  auto& metadata = std::get<DatabaseMetadata>(record);
  metadata.public_read = *make_public;
  auto failure = co_await write_record(db0->db0(), database_record_key(*db), metadata);
  // Stands ahead of the failure check, so a write that reports an error moves the generation on as
  // well.
  context.state.access->generation.advance();
  // A failed write may have stored the record all the same: the flag is
  // then read afresh from DB0.
  if (failure) {
    context.state.access->public_flags.forget_all();
    co_return std::move(*failure);
  }
  context.state.access->public_flags.set(*db, *make_public);
  if (*make_public) {
    logging::info(logging::kServerTarget, "Database {} is now PUBLIC (read-only)", *db);
  } else {
    logging::info(logging::kServerTarget, "Database {} is now PRIVATE", *db);
  }
  co_return protocol::ok_reply();
}

asio::awaitable<RespValue> handle_database_status(CommandContext& context) {
  if (context.args.empty()) co_return wrong_arguments_reply("DATABASE.STATUS");
  auto db0 = co_await enter_db0(context.state);
  if (!db0) co_return db0_unavailable_reply();
  // Compared before the number is parsed, since the word would be refused as one. Letter case does
  // not matter: "All" works, while "allx" falls through to the number check.
  if (protocol::to_lower_full(context.args[0]) == "all") co_return co_await all_statuses(db0->db0());
  auto db = parse_database_number(context.args[0]);
  if (!db) co_return invalid_database_number_reply();
  auto read = co_await read_database_record(db0->db0(), *db);
  if (auto* record = std::get_if<DatabaseMetadata>(&read)) co_return one_status(*record);
  if (std::holds_alternative<RecordAbsent>(read)) {
    co_return protocol::error_reply(fmt::format("ERR database {} not found", *db));
  }
  if (auto* failed = std::get_if<RecordReadFailed>(&read)) co_return protocol::error_reply("ERR " + failed->text);
  co_return protocol::error_reply("ERR failed to parse database metadata");
}

}  // namespace nuvrakv::server
