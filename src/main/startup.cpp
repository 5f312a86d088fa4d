#include "src/main/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/main/banner.h"
#include "src/main/data_directory.h"
#include "src/main/paths.h"
#include "src/main/storage_startup.h"
#include "src/nuvrakv_server/server/access/initialize_db0.h"
#include "src/nuvrakv_server/server/connection.h"
#include "src/nuvrakv_server/server/listener.h"
#include "src/nuvrakv_server/logging/logging.h"
#include "src/nuvrakv_server/server/shutdown_broadcast.h"

namespace nuvrakv::app {
namespace {

using logging::kMainTarget;
using server::ListenerError;

// The first of Ctrl+C, SIGTERM and the end of a listener task, and how many
// listener tasks still run. Touched only on the main task's executor.
struct StopWait {
  explicit StopWait(const asio::any_io_executor& executor) : wake(executor, asio::steady_timer::time_point::max()) {}
  void stop(StopOutcome outcome, bool interrupted) {
    if (!cause) {
      cause = outcome;
      by_signal = interrupted;
    }
    wake.cancel();
  }
  void listener_ended(StopOutcome outcome) {
    --listeners_running;
    stop(outcome, false);
  }
  std::optional<StopOutcome> cause;
  bool by_signal = false;
  int listeners_running = 2;
  asio::steady_timer wake;
};

// Gives the listener tasks a moment to end on the broadcast: a task dropped
// while parked on the channel would never be freed.
constexpr auto kListenerDrainLimit = std::chrono::seconds(5);
// How long the stop waits for the commands already running before it closes
// the databases under them.
constexpr auto kCommandDrainLimit = std::chrono::seconds(8);

std::string_view error_kind(int code) {
  switch (code) {
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ENOENT: return "NotFound";
    case EEXIST: return "AlreadyExists";
    case ENOTDIR: return "NotADirectory";
    case EROFS: return "ReadOnlyFilesystem";
    case ENOSPC: return "StorageFull";
    case ENAMETOOLONG: return "InvalidFilename";
    default: return "Other";
  }
}

using server::ConnectionExecutors;
using ListenerRun = asio::awaitable<std::expected<void, ListenerError>> (*)(
    std::string, std::shared_ptr<const server::ServerState>, std::shared_ptr<ConnectionExecutors>);

// Runs one listener task; its end wakes the main task, after a failure has
// been logged with `failure_line`.
void start_listener_task(ListenerRun run, std::string where, std::string_view failure_line,
                         std::shared_ptr<const server::ServerState> state,
                         std::shared_ptr<ConnectionExecutors> workers, std::shared_ptr<StopWait> wait,
                         asio::any_io_executor main) {
  auto listener = asio::make_strand(workers->next());
  asio::co_spawn(listener, run(std::move(where), std::move(state), workers),
                 [failure_line, wait, main](std::exception_ptr thrown, std::expected<void, ListenerError> result) {
                   if (thrown) result = std::unexpected(ListenerError{"unexpected listener failure"});
                   if (!result) logging::error(kMainTarget, "{}{}", failure_line, result.error().text);
                   auto outcome = result ? StopOutcome::Stopped : StopOutcome::ListenerFailed;
                   asio::post(main, [wait, outcome] { wait->listener_ended(outcome); });
                 });
}

void remove_socket_if_present(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
}

std::optional<StartupFailure> create_directories(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& socket_path) {
  if (auto ec = server::create_private_directories(data_dir)) return StartupFailure{describe_io_failure(ec)};
  auto parent = socket_path.parent_path();
  if (!parent.empty()) {
    if (auto ec = server::create_private_directories(parent)) return StartupFailure{describe_io_failure(ec)};
  }
  return std::nullopt;
}

}  // namespace

std::string describe_io_failure(const std::error_code& ec) {
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", ec.value(), error_kind(ec.value()),
                     debug_quoted(ec.message()));
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

asio::awaitable<std::expected<StopOutcome, StartupFailure>> async_main(
    Args args, std::shared_ptr<server::ConnectionExecutors> workers) {
  auto main = co_await asio::this_coro::executor;
  auto home = environment_value("HOME");
  auto data_dir = expand_home(args.data_dir, home);
  auto socket_path = expand_home(args.socket, home);
  if (auto failure = create_directories(data_dir, socket_path)) co_return std::unexpected(*failure);
  warn_unless_private(data_dir);
  settle_compaction_leftovers(data_dir);

  auto [first_sender, first_receiver] = server::make_shutdown_broadcast();
  { auto dropped = std::move(first_receiver); }
  auto created = server::ServerState::create(data_dir, args.encryption_key, args.admin_pubkeys, args.admin_secrets,
                                             first_sender);
  if (!created) {
    co_return std::unexpected(StartupFailure{debug_quoted("Failed to create server: " + server::describe_error(created.error()))});
  }
  (*created->auth->try_write())->lifetimes = server::AuthLifetimes::from_environment();
  if (auto db0 = co_await server::initialize_db0(*created); !db0) {
    co_return std::unexpected(StartupFailure{debug_quoted("Failed to initialize server: " + db0.error())});
  }
  auto state = std::make_shared<const server::ServerState>(std::move(*created));

  start_idle_close_task(state, workers->next());
  log_banner(args, data_dir, socket_path);
  log_memory_usage();

  auto wait = std::make_shared<StopWait>(main);
  asio::signal_set signals(main, SIGINT, SIGTERM);
  signals.async_wait([wait](std::error_code ec, int) {
    if (ec == asio::error::operation_aborted && wait->cause) return;
    wait->stop(StopOutcome::Stopped, true);
  });
  start_listener_task(&server::run_unix_listener, path_text(socket_path), "Unix socket error: ", state, workers, wait,
                      main);
  start_listener_task(&server::run_tcp_listener, "0.0.0.0:" + std::to_string(args.port), "TCP server error: ", state,
                      workers, wait, main);

  while (!wait->cause) co_await wait->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  signals.cancel();
  if (wait->by_signal) logging::info(kMainTarget, "Received Ctrl+C, shutting down...");
  // Sent also when a listener failed: the other listener and the idle-close
  // task then end their waits on the channel instead of being dropped while
  // parked there, which would leave them (and the state they hold) unfreed.
  server::broadcast_shutdown(first_sender);
  remove_socket_if_present(socket_path);
  co_await state->stop_gate->close(kCommandDrainLimit);
  co_await server::close_all_databases(*state->registry, server::AfterClose::OpenNothing);
  logging::info(kMainTarget, "Final memory usage:");
  log_memory_usage();
  logging::info(kMainTarget, "Nuvrakv stopped.");
  wait->wake.expires_after(kListenerDrainLimit);
  while (wait->listeners_running > 0 && wait->wake.expiry() > asio::steady_timer::clock_type::now()) {
    co_await wait->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // A Unix listener that bound only after the first removal (a TCP bind that
  // failed at once can stop the server before it starts) leaves its file.
  remove_socket_if_present(socket_path);
  co_return *wait->cause;
}

}  // namespace nuvrakv::app
