#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/server/client_session.h"
#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::backend {
class WriteTurn;
}

namespace nuvrakv::server {

struct CommandSpec;

// Turns one request into one reply. Every outcome, refusals included, is a
// reply: the executor never ends a connection. The caller runs one request of
// a connection at a time and writes its reply before the next, except for
// writes that may overlap (`may_overlap` below).
//
// What the connection loop must know:
// - QUIT answers "OK" and sets `session.closing`: the loop writes that reply
//   (and those before it) and then ends the connection, unread requests
//   unanswered, as clients' quit() expects.
// - A login may change the request bounds: take `limits_for(session)` afresh
//   before parsing each request.
asio::awaitable<protocol::RespValue> execute_command(const ServerState& state, ClientSession& session,
                                                     protocol::RespValue request);

// A request taken apart: its upper-cased name, its row (null for an unknown
// name) and its arguments; or the reply that refuses its shape.
struct ParsedCommand {
  std::string name;
  const CommandSpec* spec;
  std::vector<std::string> args;
  std::optional<std::vector<std::uint8_t>> raw_batch;
  std::size_t elements;  // of the request, name included
};
using PreparedRequest = std::variant<ParsedCommand, protocol::RespValue>;

PreparedRequest prepare_request(protocol::RespValue request);

// Whether the request is a data command whose whole effect is one write
// (OneWrite): a connection may start it while its earlier such writes wait
// for their commit, behind `turn` (backend/write_turn.h). Every other
// command must run alone, once all earlier ones are done.
bool is_one_write(const PreparedRequest& request);

// Whether a connection starts `request` beside its writes under way instead
// of running it alone once they are done: a one-write request does while
// writes are under way; with none, only when the next request is one too,
// as a lone write would share its commit with nobody. `look_ahead` parses
// that next request (null when none is whole yet, or it is no request).
template <typename LookAhead>
bool may_overlap(const PreparedRequest& request, bool writes_under_way, LookAhead&& look_ahead) {
  if (!is_one_write(request)) return false;
  if (writes_under_way) return true;
  const PreparedRequest* next = look_ahead();
  return next && is_one_write(*next);
}

// `execute_command` of a prepared request; with a turn, its write passes it
// once queued (the caller passes it when the command ends without one).
asio::awaitable<protocol::RespValue> execute_prepared(const ServerState& state, ClientSession& session,
                                                      PreparedRequest request, backend::WriteTurn* turn = nullptr);

// Whether an upper-cased command name only reads (public databases serve
// these without login).
bool is_read_only_command(std::string_view name);

// Whether database `db` is readable without login, from its metadata in DB0.
asio::awaitable<bool> is_database_public(const ServerState& state, std::uint64_t db);

}  // namespace nuvrakv::server
