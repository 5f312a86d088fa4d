#pragma once

#include <expected>
#include <string>

#include <asio/awaitable.hpp>

#include "src/nuvrakv_server/server/client_session.h"
#include "src/nuvrakv_server/server/server_state.h"

namespace nuvrakv::server {

// Whether the session's rights still hold: it is not logged in, or no change
// of who may do what was written to DB0 since they were derived.
inline bool rights_are_current(const ServerState& state, const ClientSession& session) {
  return session.is_anonymous() || session.rights_generation == state.access->generation.current();
}

// Derives the session's standing again from DB0, as a fresh AUTH with its
// credential would, and stamps it with the generation read before; the
// session stays on its database. A session whose credential logs in no more
// is logged out. A configured administrator secret keeps its standing, as
// no command can take it away. The error is the text of a failed read: the
// session is left as it was, to be derived again before its next command.
asio::awaitable<std::expected<void, std::string>> renew_rights(const ServerState& state, ClientSession& session);

}  // namespace nuvrakv::server
