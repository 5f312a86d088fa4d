/*
 * Turns the outcome of reading or writing a database record into either what a command goes on
 * with or the error reply it sends back, so that the commands share one set of texts.
 */
#include "src/nuvrakv_server/server/commands/admin_records.h"

#include <fmt/format.h>

#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/server/access/db0_access.h"
#include "src/nuvrakv_server/command_kit/replies.h"

namespace nuvrakv::server {

using protocol::RespValue;

RespValue db0_unavailable_reply() { return protocol::error_reply("ERR DB0 not available"); }

// Takes the read by value so that the record can be moved out. Whatever is neither a record, an
// absence nor a failed read is answered as a parse failure.
std::variant<DatabaseMetadata, RespValue> usable_record(RecordRead read, std::uint64_t db) {
  if (auto* record = std::get_if<DatabaseMetadata>(&read)) return std::move(*record);
  if (std::holds_alternative<RecordAbsent>(read)) {
    return protocol::error_reply(fmt::format("ERR database {} does not exist", db));
  }
  if (auto* failed = std::get_if<RecordReadFailed>(&read)) return protocol::error_reply("ERR " + failed->text);
  return protocol::error_reply("ERR failed to parse database metadata");
}

asio::awaitable<std::variant<DatabaseMetadata, RespValue>> record_for_change(DataStore& db0,
                                                                              std::uint64_t db) {
  co_return usable_record(co_await read_database_record(db0, db), db);
}

// nullopt means the record was stored; a caller returns any reply it gets here.
asio::awaitable<std::optional<RespValue>> write_record(DataStore& db0, std::string key,
                                                       const DatabaseMetadata& record) {
  auto written = co_await db0.set(std::move(key), record.to_json());
  if (!written) co_return backend_error_reply(written.error());
  co_return std::nullopt;
}

}  // namespace nuvrakv::server
