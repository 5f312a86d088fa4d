#include "src/main/storage_startup.h"

namespace nuvrakv::app {

void start_idle_close_task(std::shared_ptr<const server::ServerState>, asio::any_io_executor) {}

}  // namespace nuvrakv::app
