#include "src/nuvrakv_server/server/connection.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "src/nuvrakv_server/protocol/resp.h"
#include "src/nuvrakv_server/server/command_pipeline.h"
#include "src/nuvrakv_server/server/executor.h"
#include "src/nuvrakv_server/logging/logging.h"
#include "src/nuvrakv_server/server/wakeup.h"

namespace nuvrakv::server {
namespace {

// Once this much is queued, the runner lets an idle writer start on it.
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

// Unread request bytes, and reply bytes not yet sent, that a connection holds
// before it stops reading: a client that sends more without reading waits.
// A client that has not logged in can make the server hold far less.
constexpr std::size_t kBacklog = 64u << 20;
constexpr std::size_t kAnonymousBacklog = 1u << 20;

std::size_t backlog_bound(const ClientSession& session) {
  return session.is_anonymous() ? kAnonymousBacklog : kBacklog;
}

// What the reader, the runner and the writer of one connection share. The
// three run on the connection's executor, a worker's single-threaded
// context, one at a time, so none of this needs a lock.
template <typename Socket>
struct ConnectionIo {
  ConnectionIo(Socket& socket, const asio::any_io_executor& executor)
      : socket(socket), executor(executor), input(executor), room(executor), output(executor), ended(executor) {}

  std::size_t unsent() const { return replies.size() + in_flight; }
  void fail(ConnectionError error) {
    if (!failure) failure = std::move(error);
    input.notify();
    room.notify();
    output.notify();
  }

  Socket& socket;
  asio::any_io_executor executor;
  protocol::RequestParser parser;
  std::vector<std::uint8_t> replies;  // encoded in request order, not yet handed to the socket
  std::size_t in_flight = 0;          // bytes of the write under way
  bool input_ended = false;
  bool no_more_replies = false;       // the writer ends once `replies` is sent
  bool stopping = false;
  bool reader_running = false;
  bool writer_running = false;
  std::optional<ConnectionError> failure;  // a read or write error: the connection ends
  Wakeup input;   // bytes arrived, input ended or failed
  Wakeup room;    // bytes decoded or sent
  Wakeup output;  // replies queued
  Wakeup ended;   // the reader or the writer ended
};

template <typename Socket>
asio::awaitable<void> read_requests(ConnectionIo<Socket>& io, const ClientSession& session) {
  while (!io.stopping && !io.failure) {
    const std::size_t bound = backlog_bound(session);
    if (io.parser.unread_bytes() > bound || io.unsent() > bound) {
      co_await io.room.wait();
      continue;
    }
    std::error_code ec;
    auto area = io.parser.read_area(kReadSize);
    std::size_t n = co_await io.socket.async_read_some(asio::buffer(area.data(), area.size()),
                                                       asio::redirect_error(asio::use_awaitable, ec));
    if (io.stopping) break;
    if (ec == asio::error::eof) {
      io.input_ended = true;
      io.input.notify();
      break;
    }
    if (ec) {
      io.fail(socket_error(ec));
      break;
    }
    io.parser.commit(n);
    io.input.notify();
  }
}

template <typename Socket>
asio::awaitable<void> write_replies(ConnectionIo<Socket>& io) {
  std::vector<std::uint8_t> writing;
  while (!io.stopping && !io.failure) {
    if (io.replies.empty()) {
      if (io.no_more_replies) break;
      co_await io.output.wait();
      continue;
    }
    std::swap(writing, io.replies);
    io.in_flight = writing.size();
    const auto ec = co_await write_all(io.socket, writing);
    io.in_flight = 0;
    writing.clear();
    if (writing.capacity() > kKeptReplyCapacity) writing = {};
    if (ec && !io.stopping) io.fail(socket_error(ec));
    io.room.notify();
  }
}

// Lets the writer send what is queued if the runner waits from here on; the
// writer runs only once the runner suspends, so replies still gather.
template <typename Socket>
void let_writer_start(ConnectionIo<Socket>& io) {
  if (!io.replies.empty()) io.output.notify();
}

// Sends the queued replies from the runner itself when no write is under
// way: most replies fit the socket at once, and a write on the spot spares
// the writer's wake-up and the completion of an asynchronous write. What
// the socket does not take is left to the writer.
template <typename Socket>
void send_queued(ConnectionIo<Socket>& io) {
  if (io.replies.empty() || io.in_flight != 0 || io.stopping || io.failure) return;
  std::error_code ec;
  const std::size_t sent = io.socket.write_some(asio::buffer(io.replies), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
    io.fail(socket_error(ec));
    return;
  }
  io.replies.erase(io.replies.begin(), io.replies.begin() + static_cast<std::ptrdiff_t>(sent));
  if (io.replies.capacity() > kKeptReplyCapacity && io.replies.empty()) io.replies = {};
  let_writer_start(io);
  io.room.notify();
}

template <typename Socket>
asio::awaitable<void> run_part(ConnectionIo<Socket>& io, asio::awaitable<void> part, bool& running) {
  try {
    co_await std::move(part);
  } catch (const std::exception& e) {
    io.fail(ConnectionError{e.what()});
  } catch (...) {
    io.fail(ConnectionError{"unknown failure"});
  }
  running = false;
  io.ended.notify();
}

// Runs one part of the connection as a task of its own; the connection
// waits for it to end (`stop_io`).
template <typename Socket>
void start_part(ConnectionIo<Socket>& io, asio::awaitable<void> part, bool& running) {
  running = true;
  asio::co_spawn(io.executor, run_part(io, std::move(part), running), asio::detached);
}

template <typename Socket>
asio::awaitable<void> stop_io(ConnectionIo<Socket>& io) {
  io.stopping = true;
  std::error_code ignored;
  io.socket.cancel(ignored);
  io.input.notify();
  io.room.notify();
  io.output.notify();
  while (io.reader_running || io.writer_running) co_await io.ended.wait();
}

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

// Runs one request, or starts it when it may overlap the writes under way;
// its reply, or those of the writes it waits for, join the queue. A look
// ahead is parsed with the bounds of now, which a write does not change.
template <typename Socket>
asio::awaitable<void> run_request(ConnectionIo<Socket>& io, const ServerState& state, ClientSession& session,
                                  CommandPipeline& pipeline, PreparedRequest request, std::optional<Step>& ahead) {
  auto look_ahead = [&]() -> const PreparedRequest* {
    ahead = next_step(io.parser, session);
    return std::get_if<PreparedRequest>(&*ahead);
  };
  if (may_overlap(request, !pipeline.empty(), look_ahead)) {
    if (pipeline.full()) {
      let_writer_start(io);
      protocol::append_resp(co_await pipeline.take_reply(), io.replies);
    }
    pipeline.start(io.executor, std::move(request));
  } else {
    let_writer_start(io);
    co_await take_replies(pipeline, io.replies);
    protocol::append_resp(co_await execute_prepared(state, session, std::move(request)), io.replies);
  }
  io.room.notify();
  if (io.replies.size() >= kFlushThreshold && io.in_flight == 0) {
    // Lets the writer start on what is queued while more requests run.
    io.output.notify();
    co_await asio::post(io.executor, asio::use_awaitable);
  }
}

// Once the writer has sent every reply queued: how the connection ends.
template <typename Socket>
asio::awaitable<std::optional<ConnectionError>> finish(ConnectionIo<Socket>& io, CommandPipeline& pipeline,
                                                       std::optional<ConnectionError> ending) {
  let_writer_start(io);
  co_await take_replies(pipeline, io.replies);
  io.no_more_replies = true;
  io.output.notify();
  while (io.writer_running) co_await io.ended.wait();
  if (io.failure) ending = io.failure;
  co_return ending;
}

template <typename Socket>
asio::awaitable<std::optional<ConnectionError>> run_requests(ConnectionIo<Socket>& io, const ServerState& state,
                                                             ClientSession& session, CommandPipeline& pipeline) {
  std::optional<Step> ahead;
  for (;;) {
    while (io.unsent() > backlog_bound(session) && !io.failure) {
      let_writer_start(io);
      co_await io.room.wait();
    }
    if (io.failure) {
      std::optional<ConnectionError> failed = io.failure;
      co_return failed;
    }
    Step step = ahead ? std::move(*std::exchange(ahead, std::nullopt)) : next_step(io.parser, session);
    if (auto* request = std::get_if<PreparedRequest>(&step)) {
      co_await run_request(io, state, session, pipeline, std::move(*request), ahead);
      if (!session.closing) continue;
      auto ended = co_await finish(io, pipeline, std::nullopt);
      // The client reads the OK of QUIT before it sees the end of the stream.
      std::error_code ignored;
      if (!ended) io.socket.shutdown(asio::socket_base::shutdown_send, ignored);
      co_return ended;
    }
    if (auto* failure = std::get_if<protocol::ProtocolError>(&step)) {
      std::optional<ConnectionError> ending = ConnectionError{failure->message};
      auto ended = co_await finish(io, pipeline, std::move(ending));
      co_return ended;
    }
    if (!pipeline.empty()) {
      // Input may arrive while these replies are taken: look again after.
      send_queued(io);
      co_await take_replies(pipeline, io.replies);
      continue;
    }
    // A partial request at the end of input is dropped unanswered.
    if (io.input_ended) {
      auto ended = co_await finish(io, pipeline, std::nullopt);
      co_return ended;
    }
    send_queued(io);
    co_await io.input.wait();
  }
}

}  // namespace

template <typename Socket>
asio::awaitable<std::optional<ConnectionError>> handle_connection(Socket& socket, ServerState state) {
  ClientSession session;
  CommandPipeline pipeline(state, session);
  ConnectionIo<Socket> io(socket, co_await asio::this_coro::executor);
  // The runner writes replies on the spot (`send_queued`) and must not block.
  std::error_code non_blocking_failed;
  socket.non_blocking(true, non_blocking_failed);
  if (non_blocking_failed) co_return socket_error(non_blocking_failed);
  start_part(io, read_requests(io, session), io.reader_running);
  start_part(io, write_replies(io), io.writer_running);
  std::optional<ConnectionError> ended;
  std::exception_ptr failure;
  try {
    ended = co_await run_requests(io, state, session, pipeline);
  } catch (...) {
    failure = std::current_exception();
  }
  // No task outlives the session, the state or the buffers it uses.
  co_await stop_io(io);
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
