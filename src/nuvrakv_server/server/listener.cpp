/*
 * Listens on a Unix socket or a TCP address and hands each accepted connection to a task of its
 * own until the shutdown broadcast. Both entry points subscribe to the broadcast, prepare their
 * endpoint, bind, and then share one accept loop. Failures before that loop are returned to the
 * caller, while errors in it are logged and retried. The loop and the watcher that ends it share a
 * flag and the acceptor without a lock, which is sound only while both run on the same strand.
 */
#include "src/nuvrakv_server/server/listener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/nuvrakv_server/server/connection.h"
#include "src/nuvrakv_server/logging/logging.h"

namespace nuvrakv::server {
namespace {

using logging::kServerTarget;
using Tcp = asio::ip::tcp;
using Local = asio::local::stream_protocol;

constexpr int kBacklog = 1024;
constexpr std::size_t kMaxSocketPath = 107;  // sun_path holds 108 bytes with its terminator
constexpr auto kAcceptRetryPause = std::chrono::milliseconds(50);

// Keeps a child process that calls exec from inheriting the socket and holding it open. The flags
// are read first so that others already set survive.
void set_close_on_exec(int fd) { ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC); }

enum class SocketFile { Missing, Socket, Other };

// `lstat` does not follow links, so a symbolic link to a socket counts as `Other` and is left
// alone. A failing `lstat` counts as `Missing` whatever the reason; the bind that follows then
// reports the real problem.
SocketFile socket_file_kind(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SocketFile::Missing;
  return S_ISSOCK(st.st_mode) ? SocketFile::Socket : SocketFile::Other;
}

// Removes the file at `path` only when it is a Unix socket.
void remove_socket_file(const std::string& path) {
  if (socket_file_kind(path) == SocketFile::Socket) ::unlink(path.c_str());
}

// Each step runs only if the one before succeeded, and the first error is the one returned.
// `reuse_address` is for TCP, where connections from an earlier run may linger and would block a
// new bind; a Unix socket is freed by removing its file.
template <typename Acceptor, typename Endpoint>
std::error_code open_and_listen(Acceptor& acceptor, const Endpoint& endpoint, bool reuse_address) {
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  set_close_on_exec(acceptor.native_handle());
  if (reuse_address) acceptor.set_option(typename Acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) acceptor.close();
  return ec;
}

// The peer may already be gone by now, in which case its address can no longer be read.
std::string peer_text(const Tcp::socket& socket) {
  std::error_code ec;
  auto peer = socket.remote_endpoint(ec);
  if (ec) return "unknown";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// Waits for the shutdown broadcast, then closes the acceptor, which ends the
// pending accept. Runs on the listener's strand, like the accept loop.
template <typename Acceptor>
asio::awaitable<void> close_on_shutdown(Acceptor& acceptor, ShutdownReceiver& receiver, bool& stopping) {
  co_await receiver.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
  // Set before the close, so that the accept ended by it finds the flag and is not taken for an
  // error.
  stopping = true;
  std::error_code ignored;
  acceptor.close(ignored);
}

// Accepts until the shutdown receiver yields. The receiver is subscribed
// before the bind, so a stop sent while the listener starts is not missed.
// Each connection runs as its own detached task on `connections`, not on the
// listener's strand.
template <typename Acceptor>
asio::awaitable<void> accept_until_shutdown(Acceptor& acceptor, ShutdownReceiver& receiver, const ServerState& state,
                                            std::shared_ptr<ConnectionExecutors> connections,
                                            std::string_view connection_line) {
  using Socket = typename Acceptor::protocol_type::socket;
  auto strand = co_await asio::this_coro::executor;
  bool stopping = false;
  // The watcher holds references into this coroutine's frame. They stay valid because the loop
  // below returns only after `stopping` is set, and the watcher does not suspend again after
  // setting it.
  asio::co_spawn(strand, close_on_shutdown(acceptor, receiver, stopping), asio::detached);
  auto token = asio::experimental::as_tuple(asio::use_awaitable);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(connections->next(), token);
    // Tested before `ec`, as closing the acceptor ends the accept with an error that is no fault.
    // A connection accepted at the same moment is dropped unserved.
    if (stopping) co_return;
    if (ec) {
      logging::error(kServerTarget, "Accept error: {}", describe_error(ec));
      // An error such as running out of file descriptors would recur at once, so without the pause
      // the loop would spin and flood the log.
      asio::steady_timer pause(strand, kAcceptRetryPause);
      co_await pause.async_wait(token);
      continue;
    }
    set_close_on_exec(socket.native_handle());
    if constexpr (std::is_same_v<Socket, Tcp::socket>) {
      // Without it, a reply written while an earlier one is unacknowledged
      // waits for the client's delayed ACK (about 40 ms).
      std::error_code ignored;
      socket.set_option(Tcp::no_delay(true), ignored);
      logging::debug(kServerTarget, "{}{}", connection_line, peer_text(socket));
    } else {
      logging::debug(kServerTarget, "{}", connection_line);
    }
    // Taken before the call because the order in which arguments are evaluated is not fixed: the
    // socket might be moved from before its executor is read.
    auto executor = socket.get_executor();
    asio::co_spawn(executor, run_connection(std::move(socket), state), asio::detached);
  }
}

// Without executors of their own, connections run on the context beneath the listener's strand, so
// they do not queue behind the accept loop. If the listener runs on anything but such a strand,
// its executor is used as it is.
std::shared_ptr<ConnectionExecutors> or_listener_context(std::shared_ptr<ConnectionExecutors> connections,
                                                         const asio::any_io_executor& listener) {
  if (connections) return connections;
  auto* strand = listener.target<asio::strand<asio::io_context::executor_type>>();
  return std::make_shared<ConnectionExecutors>(
      std::vector<asio::any_io_executor>{strand ? asio::any_io_executor(strand->get_inner_executor()) : listener});
}

// Splits at the last colon, so "::1:6379" gives host "::1" and port "6379". The numeric flags rule
// out name lookups, which keeps this blocking call short. An address without a colon returns
// nothing and leaves `ec` clear, which the caller turns into a message of its own.
std::optional<Tcp::endpoint> resolve_numeric(std::string_view address, std::error_code& ec) {
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Tcp::resolver::results_type results;
  asio::io_context resolver_context;
  Tcp::resolver resolver(resolver_context);
  results = resolver.resolve(std::string(address.substr(0, colon)), std::string(address.substr(colon + 1)),
                             Tcp::resolver::numeric_host | Tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) return std::nullopt;
  return results.begin()->endpoint();
}

}  // namespace

asio::awaitable<std::expected<void, ListenerError>> run_unix_listener(
    std::string path, std::shared_ptr<const ServerState> state, std::shared_ptr<ConnectionExecutors> connections) {
  auto executor = co_await asio::this_coro::executor;
  auto receiver = state->shutdown.subscribe();
  // A socket file left by an earlier run would make the bind fail, so it is removed first. Any
  // other kind of file is kept and refuses the start.
  switch (socket_file_kind(path)) {
    case SocketFile::Socket: ::unlink(path.c_str()); break;
    case SocketFile::Other:
      co_return std::unexpected(ListenerError{path + " exists and is not a Unix socket; it was left in place"});
    case SocketFile::Missing: break;
  }
  // Checked before the endpoint is built, since its constructor throws on a path that is too long.
  if (path.size() > kMaxSocketPath) co_return std::unexpected(ListenerError{"path must be shorter than SUN_LEN"});
  Local::acceptor acceptor(executor);
  if (auto ec = open_and_listen(acceptor, Local::endpoint(path), false)) {
    co_return std::unexpected(ListenerError{describe_error(ec)});
  }
  logging::info(kServerTarget, "Redis Unix socket listening on {}", path);
  co_await accept_until_shutdown(acceptor, receiver, *state, or_listener_context(connections, executor),
                                 "New Unix socket connection");
  logging::info(kServerTarget, "Unix socket server shutting down");
  // Closing a Unix socket leaves its file behind. The kind is checked once more, as something else
  // may have taken the path in the meantime.
  remove_socket_file(path);
  co_return std::expected<void, ListenerError>{};
}

asio::awaitable<std::expected<void, ListenerError>> run_tcp_listener(
    std::string address, std::shared_ptr<const ServerState> state, std::shared_ptr<ConnectionExecutors> connections) {
  auto executor = co_await asio::this_coro::executor;
  auto receiver = state->shutdown.subscribe();
  std::error_code ec;
  auto endpoint = resolve_numeric(address, ec);
  if (!endpoint) {
    co_return std::unexpected(ListenerError{ec ? describe_error(ec) : "could not resolve to any address"});
  }
  Tcp::acceptor acceptor(executor);
  if (auto bind_error = open_and_listen(acceptor, *endpoint, true)) {
    co_return std::unexpected(ListenerError{describe_error(bind_error)});
  }
  logging::info(kServerTarget, "Redis TCP server listening on {}", address);
  co_await accept_until_shutdown(acceptor, receiver, *state, or_listener_context(connections, executor),
                                 "New TCP connection from ");
  logging::info(kServerTarget, "TCP server shutting down");
  co_return std::expected<void, ListenerError>{};
}

}  // namespace nuvrakv::server
