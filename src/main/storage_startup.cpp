/*
 * Launches the background task that closes idle databases, with its timing taken from the defaults
 * or from an environment override.
 */
#include "src/main/storage_startup.h"

#include <charconv>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include "src/main/paths.h"
#include "src/nuvrakv_server/server/idle_cleanup.h"

namespace nuvrakv::app {
namespace {

// A test-only setting, "TICK_MS,IDLE_MS": the idle-close task's tick and idle
// limit, so tests need not wait minutes. Anything unreadable is ignored.
constexpr const char* kTestIdleCloseVariable = "NUVRAKV_TEST_IDLE_CLOSE";

server::IdleCleanupSettings idle_cleanup_settings() {
  server::IdleCleanupSettings settings;
  auto value = environment_value(kTestIdleCloseVariable);
  if (!value) return settings;
  const auto comma = value->find(',');
  if (comma == std::string::npos) return settings;
  unsigned tick = 0, idle = 0;
  const char* end = value->data() + value->size();
  auto first = std::from_chars(value->data(), value->data() + comma, tick);
  auto second = std::from_chars(value->data() + comma + 1, end, idle);
  // Both numbers must parse before either is stored, so a bad value never changes just one
  // setting. "50,200" gives a 50 ms tick and a 200 ms limit; "50,200x" keeps the defaults because
  // text remains after the second number. A zero tick is refused, a zero idle limit is not.
  if (first.ec != std::errc() || second.ec != std::errc() || second.ptr != end || tick == 0) return settings;
  settings.tick = std::chrono::milliseconds(tick);
  settings.idle_limit = std::chrono::milliseconds(idle);
  return settings;
}

}  // namespace

// The shutdown subscription is taken during this call, before the task first runs. The strand
// keeps the task's steps from overlapping, and nobody waits for its result.
void start_idle_close_task(std::shared_ptr<const server::ServerState> state, asio::any_io_executor executor) {
  asio::co_spawn(asio::make_strand(executor),
                 server::cleanup_idle_databases(state->registry, state->auth, state->shutdown.subscribe(),
                                                idle_cleanup_settings()),
                 asio::detached);
}

}  // namespace nuvrakv::app
