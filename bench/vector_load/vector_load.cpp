// Loads the vector benchmark's latent data (bench/vector) into a running server through
// VECTOR.ADDBATCH, times VECTOR.BUILD, then sends VSEARCH from 1 and from 8 connections and
// prints, with recall@10 against brute force:
//   vbuild seconds=<s>
//   vsearch connections=<n> qps=<q> recall=<r>
//   nuvrakv_vector_load PORT SECRET [n=100000] [queries=1000] [metric=euclidean] [ef_search=50]
//       [rounds=5]
// Every connection count sends `rounds` x `queries` searches, shared out over its connections.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>

#include "bench/vector/bench_data.h"
#include "bench/vector/lorpex_side.h"

namespace bench {
namespace {

constexpr std::uint32_t kBatchItems = 10000;

// One reply, as far as this client needs it.
struct Reply {
  char kind = 0;  // '+', '-', ':', '$', '*'
  std::string text;
  long long integer = 0;
  std::vector<Reply> elements;
};

// One blocking RESP connection.
class Connection {
 public:
  Connection(asio::io_context& io, unsigned short port) : socket_(io) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  Reply call(const std::vector<std::string>& args) {
    std::string request = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& arg : args) request += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    asio::write(socket_, asio::buffer(request));
    return read();
  }

  // The call whose reply must not be an error.
  Reply must(const std::vector<std::string>& args) {
    Reply reply = call(args);
    if (reply.kind == '-') fail(args[0] + ": " + reply.text);
    return reply;
  }

 private:
  std::string line() {
    asio::read_until(socket_, buffer_, "\r\n");
    std::istream in(&buffer_);
    std::string text;
    std::getline(in, text);
    text.pop_back();  // '\r'
    return text;
  }

  Reply read() {
    const std::string head = line();
    Reply reply{head[0], head.substr(1)};
    if (reply.kind == ':') reply.integer = std::stoll(reply.text);
    if (reply.kind == '$') {
      const long long size = std::stoll(reply.text);
      reply.text.clear();
      if (size >= 0) {
        const std::size_t wanted = static_cast<std::size_t>(size) + 2;
        if (buffer_.size() < wanted) asio::read(socket_, buffer_, asio::transfer_exactly(wanted - buffer_.size()));
        reply.text.assign(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + size);
        buffer_.consume(wanted);
      }
    }
    if (reply.kind == '*') {
      const long long count = std::stoll(reply.text);
      for (long long i = 0; i < count; ++i) reply.elements.push_back(read());
    }
    return reply;
  }

  asio::ip::tcp::socket socket_;
  asio::streambuf buffer_;
};

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// The ADDBATCH block of rows [first, first + count).
std::string batch_block(const Matrix& data, std::uint32_t first, std::uint32_t count) {
  std::string block;
  block.reserve(8 + count * (4 + 4 * kDim));
  put_u32(block, count);
  put_u32(block, kDim);
  for (std::uint32_t id = first; id < first + count; ++id) {
    put_u32(block, id);
    for (float value : row(data, id)) put_u32(block, std::bit_cast<std::uint32_t>(value));
  }
  return block;
}

std::string vector_json(std::span<const float> vector) {
  std::string out = "[";
  char buffer[32];
  for (std::size_t i = 0; i < vector.size(); ++i) {
    std::snprintf(buffer, sizeof(buffer), "%s%.9g", i ? "," : "", vector[i]);
    out += buffer;
  }
  return out + "]";
}

std::vector<std::uint32_t> ids_of(const Reply& reply) {
  if (reply.kind != '*') fail("VSEARCH: " + reply.text);
  std::vector<std::uint32_t> ids;
  for (const Reply& pair : reply.elements) ids.push_back(static_cast<std::uint32_t>(pair.elements.at(0).integer));
  return ids;
}

struct SearchRun {
  double qps;
  double recall;
};

SearchRun search(unsigned short port, const std::string& secret, const std::vector<std::string>& queries,
                 const Neighbours& truth, std::size_t connections, std::size_t rounds) {
  const std::size_t total = rounds * queries.size();
  Neighbours found(queries.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  asio::io_context io;
  std::vector<std::unique_ptr<Connection>> links;
  for (std::size_t c = 0; c < connections; ++c) {
    links.push_back(std::make_unique<Connection>(io, port));
    links.back()->must({"SAUTH", secret});
  }
  const auto start = Clock::now();
  for (std::size_t c = 0; c < connections; ++c) {
    threads.emplace_back([&, link = links[c].get()] {
      for (std::size_t i = next++; i < total; i = next++) {
        const std::size_t q = i % queries.size();
        auto ids = ids_of(link->call({"VSEARCH", "bench", queries[q], std::to_string(kK)}));
        if (i < queries.size()) found[q] = std::move(ids);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  return {static_cast<double>(total) / seconds_since(start), recall(found, truth)};
}

template <class D>
int run(unsigned short port, const std::string& secret, std::size_t n, std::size_t query_count,
        const std::string& metric, const std::string& ef_search, std::size_t rounds) {
  const Dataset set = make_dataset("latent", n, query_count);
  const Neighbours truth = brute_force<D>(Collection::numbered(set.data), set.queries);
  std::vector<std::string> queries;
  for (std::size_t q = 0; q < rows(set.queries); ++q) queries.push_back(vector_json(row(set.queries, q)));

  asio::io_context io;
  Connection admin(io, port);
  admin.must({"SAUTH", secret});
  admin.call({"VDROP", "bench"});
  admin.must({"VCREATE", "bench", std::to_string(kDim), "METRIC", metric, "EF_SEARCH", ef_search});
  const auto load_start = Clock::now();
  for (std::uint32_t first = 0; first < n; first += kBatchItems) {
    const std::uint32_t count = std::min<std::uint32_t>(kBatchItems, static_cast<std::uint32_t>(n) - first);
    admin.must({"VADDBATCH", "bench", batch_block(set.data, first, count)});
  }
  std::printf("# vaddbatch items=%zu seconds=%.3f\n", n, seconds_since(load_start));
  const auto build_start = Clock::now();
  admin.must({"VBUILD", "bench"});
  std::printf("vbuild seconds=%.3f\n", seconds_since(build_start));
  std::fflush(stdout);
  double single = 0;
  for (std::size_t connections : {1, 8}) {
    const SearchRun r = search(port, secret, queries, truth, connections, rounds);
    if (connections == 1) single = r.qps;
    std::printf("vsearch connections=%zu qps=%.0f recall=%.4f\n", connections, r.qps, r.recall);
    if (connections != 1) std::printf("# speedup=%.2f\n", r.qps / single);
    std::fflush(stdout);
  }
  admin.must({"VDROP", "bench"});
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s PORT SECRET [n=100000] [queries=1000] [metric=euclidean] [ef_search=50] [rounds=5]\n",
                 argv[0]);
    return 2;
  }
  auto arg = [&](int i, const char* fallback) { return std::string(argc > i ? argv[i] : fallback); };
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::size_t n = std::stoul(arg(3, "100000"));
  const std::size_t queries = std::stoul(arg(4, "1000"));
  const std::string metric = arg(5, "euclidean");
  const std::string ef_search = arg(6, "50");
  const std::size_t rounds = std::stoul(arg(7, "5"));
  if (metric == "cosine") return bench::run<lorpex::Cosine>(port, argv[2], n, queries, metric, ef_search, rounds);
  return bench::run<lorpex::Euclidean>(port, argv[2], n, queries, metric, ef_search, rounds);
}
