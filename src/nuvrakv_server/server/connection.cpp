#include "src/nuvrakv_server/server/connection.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "src/nuvrakv_server/protocol/resp.h"
#include "src/nuvrakv_server/server/command_pipeline.h"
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

namespace {

// The next step of a connection's request stream.
struct NeedInput {};
using Step = std::variant<PreparedRequest, NeedInput, protocol::ProtocolError>;

Step next_step(protocol::RequestParser& parser, const ClientSession& session) {
  auto next = parser.next_request(limits_for(session));
  if (auto* failure = std::get_if<protocol::ProtocolError>(&next)) return std::move(*failure);
  auto& request = std::get<std::optional<protocol::RespValue>>(next);
  if (!request) return NeedInput{};
  return prepare_request(std::move(*request));
}

asio::awaitable<void> take_replies(CommandPipeline& pipeline, std::vector<std::uint8_t>& replies) {
  while (!pipeline.empty()) protocol::append_resp(co_await pipeline.take_reply(), replies);
}

// A write overlaps the ones under way; with none under way, only when a
// further write follows it, else it runs as any command does. A look ahead
// is parsed with the bounds of now, which a write does not change.
bool overlaps(const PreparedRequest& request, const CommandPipeline& pipeline, std::optional<Step>& ahead,
              protocol::RequestParser& parser, const ClientSession& session) {
  if (!is_one_write(request)) return false;
  if (!pipeline.empty()) return true;
  ahead = next_step(parser, session);
  const auto* later = std::get_if<PreparedRequest>(&*ahead);
  return later && is_one_write(*later);
}

template <typename Socket>
asio::awaitable<std::optional<ConnectionError>> serve_requests(Socket& socket, const ServerState& state,
                                                               ClientSession& session, CommandPipeline& pipeline) {
  const auto executor = co_await asio::this_coro::executor;
  protocol::RequestParser parser;
  std::vector<std::uint8_t> replies;
  std::optional<Step> ahead;
  for (;;) {
    Step step = ahead ? std::move(*std::exchange(ahead, std::nullopt)) : next_step(parser, session);
    if (auto* request = std::get_if<PreparedRequest>(&step)) {
      if (overlaps(*request, pipeline, ahead, parser, session)) {
        if (pipeline.full()) protocol::append_resp(co_await pipeline.take_reply(), replies);
        pipeline.start(executor, std::move(*request));
      } else {
        co_await take_replies(pipeline, replies);
        protocol::append_resp(co_await execute_prepared(state, session, std::move(*request)), replies);
      }
      if (replies.size() < kFlushThreshold && !session.closing) continue;
    }
    co_await take_replies(pipeline, replies);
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
    if (auto* failure = std::get_if<protocol::ProtocolError>(&step)) co_return ConnectionError{failure->message};
    if (std::holds_alternative<PreparedRequest>(step)) continue;

    std::error_code ec;
    auto area = parser.read_area(kReadSize);
    std::size_t n = co_await socket.async_read_some(asio::buffer(area.data(), area.size()),
                                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) co_return std::nullopt;  // a partial request is dropped unanswered
    if (ec) co_return socket_error(ec);
    parser.commit(n);
  }
}

}  // namespace

template <typename Socket>
asio::awaitable<std::optional<ConnectionError>> handle_connection(Socket& socket, ServerState state) {
  ClientSession session;
  CommandPipeline pipeline(state, session);
  std::optional<ConnectionError> ended;
  std::exception_ptr failure;
  try {
    ended = co_await serve_requests(socket, state, session, pipeline);
  } catch (...) {
    failure = std::current_exception();
  }
  // No write task outlives the session and state it reads.
  co_await pipeline.settle();
  if (failure) std::rethrow_exception(failure);
  co_return ended;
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
