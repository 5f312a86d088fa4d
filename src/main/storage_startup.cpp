#include "src/main/storage_startup.h"

namespace nuvrakv::app {

asio::awaitable<std::expected<void, std::string>> initialize_db0(const server::ServerState&) {
  co_return std::expected<void, std::string>{};
}

void start_idle_close_task(std::shared_ptr<const server::ServerState>, asio::any_io_executor) {}

}  // namespace nuvrakv::app
