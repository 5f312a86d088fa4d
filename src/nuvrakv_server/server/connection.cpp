#include "src/nuvrakv_server/server/connection.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "src/nuvrakv_server/protocol/resp.h"
#include "src/nuvrakv_server/server/executor.h"
#include "src/nuvrakv_server/server/logging.h"

namespace nuvrakv::server {
namespace {

// Replies of pipelined requests are gathered up to this size before a write.
constexpr std::size_t kFlushThreshold = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
// A reply buffer grown beyond this by one large reply is released after it.
constexpr std::size_t kKeptReplyCapacity = 1024 * 1024;
constexpr std::string_view kTooManyClients = "-ERR max number of clients reached\r\n";

std::atomic<std::size_t> g_live_connections{0};

// Holds one of the `max_clients` places while a connection is served.
class ConnectionSlot {
 public:
  ConnectionSlot() : held_(g_live_connections.fetch_add(1, std::memory_order_relaxed) < max_clients) {
    if (!held_) g_live_connections.fetch_sub(1, std::memory_order_relaxed);
  }
  ~ConnectionSlot() {
    if (held_) g_live_connections.fetch_sub(1, std::memory_order_relaxed);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  bool held() const { return held_; }

 private:
  bool held_;
};

ConnectionError socket_error(const std::error_code& ec) {
  return ConnectionError{describe_error(ec), ec != asio::error::connection_reset};
}

template <typename Socket>
asio::awaitable<std::error_code> write_all(Socket& socket, std::span<const std::uint8_t> bytes) {
  std::error_code ec;
  co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

std::size_t live_connections() { return g_live_connections.load(std::memory_order_relaxed); }

std::string describe_error(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::system_category()) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

template <typename Socket>
asio::awaitable<std::optional<ConnectionError>> handle_connection(Socket& socket, ServerState state) {
  ClientSession session;
  protocol::RequestParser parser;
  std::vector<std::uint8_t> replies;
  for (;;) {
    auto next = parser.next_request(limits_for(session));
    auto* request = std::get_if<std::optional<protocol::RespValue>>(&next);
    const bool answered = request && *request;
    if (answered) {
      protocol::RespValue reply = co_await execute_command(state, session, std::move(**request));
      protocol::append_resp(reply, replies);
      if (replies.size() < kFlushThreshold && !session.closing) continue;
    }
    if (!replies.empty()) {
      if (auto ec = co_await write_all(socket, replies)) co_return socket_error(ec);
      replies.clear();
      if (replies.capacity() > kKeptReplyCapacity) replies = {};
    }
    if (session.closing) {
      // The client reads the OK of QUIT before it sees the end of the stream.
      std::error_code ignored;
      socket.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return std::nullopt;
    }
    if (auto* failure = std::get_if<protocol::ProtocolError>(&next)) co_return ConnectionError{failure->message};
    if (answered) continue;

    std::error_code ec;
    auto area = parser.read_area(kReadSize);
    std::size_t n = co_await socket.async_read_some(asio::buffer(area.data(), area.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::nullopt;  // a partial request is dropped unanswered
    if (ec) co_return socket_error(ec);
    parser.commit(n);
  }
}

template <typename Socket>
asio::awaitable<void> run_connection(Socket socket, ServerState state) {
  ConnectionSlot slot;
  if (!slot.held()) {
    co_await write_all(socket, std::span(reinterpret_cast<const std::uint8_t*>(kTooManyClients.data()),
                                         kTooManyClients.size()));
    co_return;
  }
  std::optional<ConnectionError> failure;
  try {
    failure = co_await handle_connection(socket, std::move(state));
  } catch (const std::exception& e) {
    failure = ConnectionError{e.what()};
  }
  if (failure && failure->logged) logging::error(logging::kServerTarget, "Client error: {}", failure->text);
}

template asio::awaitable<std::optional<ConnectionError>> handle_connection(asio::ip::tcp::socket&, ServerState);
template asio::awaitable<std::optional<ConnectionError>> handle_connection(asio::local::stream_protocol::socket&,
                                                                           ServerState);
template asio::awaitable<void> run_connection(asio::ip::tcp::socket, ServerState);
template asio::awaitable<void> run_connection(asio::local::stream_protocol::socket, ServerState);

}  // namespace nuvrakv::server
