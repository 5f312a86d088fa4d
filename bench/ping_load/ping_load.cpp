// Sends PING as a multi-bulk request from many connections, each keeping
// `pipeline` requests in flight, and prints requests per second:
//   nuvrakv_ping_load PORT [clients=50] [requests=1000000] [pipeline=1] [threads=8]
// The connections are shared out over `threads` client threads, each with
// its own event loop: one thread saturates before a fast server does.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

namespace {

// One array element, a bulk string of 4 bytes; the server answers it with the 7 bytes of
// kPongSize.
constexpr std::string_view kPing = "*1\r\n$4\r\nPING\r\n";
constexpr std::size_t kPongSize = 7;  // "+PONG\r\n"

// The budget shared by the clients of one event loop. It needs no lock, because once the loops run
// only that loop's thread touches it.
struct Load {
  long remaining;
  long sent = 0;
  int pipeline;
  std::string batch;
};

// Kept alive by the handler of its pending operation, so it must be owned by a shared_ptr before
// start(). When send() finds no budget left, no new handler is queued, the last reference goes and
// the socket closes.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, Load& load) : socket_(io), load_(load) {}

  void start(const asio::ip::tcp::endpoint& server) {
    socket_.connect(server);
    socket_.set_option(asio::ip::tcp::no_delay(true));
    send();
  }

 private:
  void send() {
    if (load_.remaining <= 0) return;
    // Whole batches are taken, so the count can overshoot: 10 requests with a pipeline of 4 leave
    // 6, 2, then -2, and 12 are sent. The rate is therefore computed from `sent`.
    load_.remaining -= load_.pipeline;
    load_.sent += load_.pipeline;
    // async_read completes when this buffer is full, that is when the whole batch is answered: 112
    // bytes for a pipeline of 16.
    replies_.resize(kPongSize * load_.pipeline);
    asio::async_write(socket_, asio::buffer(load_.batch), [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (!ec) self->receive();
    });
  }
  void receive() {
    asio::async_read(socket_, asio::buffer(replies_), [self = shared_from_this()](std::error_code ec, std::size_t) {
      if (ec) {
        std::fprintf(stderr, "read failed: %s\n", ec.message().c_str());
        std::exit(1);
      }
      if (self->replies_.compare(0, kPongSize, "+PONG\r\n") != 0) {
        std::fprintf(stderr, "unexpected reply: %.40s\n", self->replies_.c_str());
        std::exit(1);
      }
      self->send();
    });
  }

  asio::ip::tcp::socket socket_;
  Load& load_;
  std::string replies_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [clients] [requests] [pipeline] [threads]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
  const long requests = argc > 3 ? std::atol(argv[3]) : 1'000'000;
  const int pipeline = argc > 4 ? std::atoi(argv[4]) : 1;
  // Never more threads than clients, so that no loop starts without work, and at least one.
  const int threads = std::max(1, std::min(clients, argc > 5 ? std::atoi(argv[5]) : 8));
  std::string batch;
  for (int i = 0; i < pipeline; ++i) batch += kPing;

  asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  // Clients keep references to these elements, so the vector must be complete before the first
  // client is made; growing it later would move them.
  std::vector<Load> loads;
  for (int t = 0; t < threads; ++t) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // The remainder goes to the first threads: 10 requests over 4 threads become 3, 3, 2 and 2.
    loads.push_back(Load{requests / threads + (t < requests % threads ? 1 : 0), 0, pipeline, batch});
  }
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < clients; ++i) std::make_shared<Client>(*contexts[i % threads], loads[i % threads])->start(server);
  std::vector<std::thread> runners;
  // run() returns by itself once the clients of its loop have no operation pending.
  for (auto& context : contexts) runners.emplace_back([c = context.get()] { c->run(); });
  for (auto& runner : runners) runner.join();
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  long sent = 0;
  for (const Load& load : loads) sent += load.sent;
  std::printf("%.2f\n", static_cast<double>(sent) / seconds);
  return 0;
}
