#pragma once

#include "src/nuvrakv_server/protocol/resp_value.h"
#include "src/nuvrakv_server/command_kit/command_context.h"

namespace nuvrakv::server {

// The vector commands. Each runs on the vector pool (vector_pool.h), blocking
// its thread, with `context.vectors` the database's VectorStore; the first
// argument is the index name. Usage lines name the VECTOR. form also when
// the V* short form was sent.

// Indexes as a whole (index_commands.cpp).
protocol::RespValue handle_vector_create(CommandContext& context);
protocol::RespValue handle_vector_drop(CommandContext& context);
protocol::RespValue handle_vector_list(CommandContext& context);
protocol::RespValue handle_vector_info(CommandContext& context);
protocol::RespValue handle_vector_len(CommandContext& context);
protocol::RespValue handle_vector_build(CommandContext& context);

// Single items (item_commands.cpp).
protocol::RespValue handle_vector_add(CommandContext& context);
protocol::RespValue handle_vector_del(CommandContext& context);
protocol::RespValue handle_vector_get(CommandContext& context);
protocol::RespValue handle_vector_exists(CommandContext& context);
protocol::RespValue handle_vector_clear(CommandContext& context);

// Many items in one transaction (batch_commands.cpp).
protocol::RespValue handle_vector_addbatch(CommandContext& context);
protocol::RespValue handle_vector_addmulti(CommandContext& context);

// Nearest neighbours (search_commands.cpp).
protocol::RespValue handle_vector_search(CommandContext& context);
protocol::RespValue handle_vector_searchbyid(CommandContext& context);

}  // namespace nuvrakv::server
