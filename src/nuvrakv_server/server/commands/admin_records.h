#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/server/access/db0_access.h"

namespace nuvrakv::server {

// What the administration commands share.

protocol::RespValue db0_unavailable_reply();

// The record of `db` as read, to be changed and written back, or the reply
// that refuses the change: it is absent, unreadable or its read failed.
std::variant<DatabaseMetadata, protocol::RespValue> usable_record(RecordRead read, std::uint64_t db);

// The record of `db`, read to be changed and written back, or the reply
// that refuses the change.
asio::awaitable<std::variant<DatabaseMetadata, protocol::RespValue>> record_for_change(DataStore& db0,
                                                                                        std::uint64_t db);

// Writes the record back under `key`, the key it was read from; the reply
// of a failure.
asio::awaitable<std::optional<protocol::RespValue>> write_record(DataStore& db0, std::string key,
                                                                 const DatabaseMetadata& record);

}  // namespace nuvrakv::server
