// Loads the vector benchmark's latent data (bench/vector_vs_hnswlib) into a running server through
// VECTOR.ADDBATCH, times VECTOR.BUILD, then sends VSEARCH from 1 and from 8 connections and
// prints, with recall@10 against brute force:
//   vbuild seconds=<s>
//   vsearch connections=<n> qps=<q> recall=<r>
//   churn rounds=<n> replaced=<fraction> recall=<r> fresh_recall=<r> unfindable=<n> fresh_unfindable=<n>
//   nuvrakv_vector_load PORT SECRET [n=100000] [queries=1000] [metric=euclidean] [ef_search=50]
//       [rounds=5] [churn_n=20000]
// Every connection count sends `rounds` x `queries` searches, shared out over its connections.
// The churn line comes from lorpex in this process (its searches need an ef of their own):
// `rounds` times a tenth of churn_n latent items get new vectors and the index is built again;
// then recall@10 at ef 50 and the items a search for their own vector misses at ef 1,000, beside
// a fresh build of the final vectors.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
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

#include "bench/vector_vs_hnswlib/bench_data.h"
#include "bench/vector_vs_hnswlib/lorpex_side.h"

namespace bench {
namespace {

// With the default n of 100,000 the load takes ten VADDBATCH calls, each carrying 8 + 10,000 * (4
// + 4 * 128) = 5,160,008 bytes of block.
constexpr std::uint32_t kBatchItems = 10000;

// One reply, as far as this client needs it.
struct Reply {
  // The first byte of the reply decides which other fields mean something: integer is set for ':'
  // alone and elements for '*' alone. For '+' and '-' text is the rest of the line, and for '$' it
  // is the payload.
  char kind = 0;  // '+', '-', ':', '$', '*'
  std::string text;
  long long integer = 0;
  std::vector<Reply> elements{};
};

// One blocking RESP connection.
class Connection {
 public:
  Connection(asio::io_context& io, unsigned short port) : socket_(io) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // Every call sends one request and waits for its reply, so Nagle's algorithm could only hold
    // back a request and distort the measured latency.
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }

  // Sends the command as an array of length-prefixed strings: {"VDROP", "bench"} becomes
  // "*2\r\n$5\r\nVDROP\r\n$5\r\nbench\r\n". The length prefix lets an argument hold any bytes,
  // which the binary block of VADDBATCH depends on. Exactly one reply is read per request, so a
  // connection must not be shared by threads that call at the same time.
  Reply call(const std::vector<std::string>& args) {
    std::string request = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& arg : args) request += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    asio::write(socket_, asio::buffer(request));
    return read();
  }

  // The call whose reply must not be an error.
  Reply must(const std::vector<std::string>& args) {
    Reply reply = call(args);
    // fail ends the process, so callers can use the reply without looking for an error themselves.
    if (reply.kind == '-') fail(args[0] + ": " + reply.text);
    return reply;
  }

 private:
  std::string line() {
    // read_until may pull in bytes beyond the line. They stay in buffer_ for the next line or
    // payload, so all reading has to go through this buffer.
    asio::read_until(socket_, buffer_, "\r\n");
    std::istream in(&buffer_);
    std::string text;
    std::getline(in, text);
    // getline has taken the '\n' out of the buffer but leaves the '\r' at the end of text.
    text.pop_back();  // '\r'
    return text;
  }

  // Reads one whole reply and calls itself for the elements of an array, so nested replies come
  // out as a tree in the order they were sent.
  Reply read() {
    const std::string head = line();
    Reply reply{head[0], head.substr(1)};
    if (reply.kind == ':') reply.integer = std::stoll(reply.text);
    if (reply.kind == '$') {
      const long long size = std::stoll(reply.text);
      reply.text.clear();
      // A null string arrives as "$-1" with no payload after it, so nothing more may be read; text
      // is then empty, just as for "$0".
      if (size >= 0) {
        // The two extra bytes are the closing "\r\n", which must be consumed too or the next line
        // would start with it. For "$5" wanted is 7; if 3 of those bytes are already buffered,
        // exactly 4 more are read.
        const std::size_t wanted = static_cast<std::size_t>(size) + 2;
        if (buffer_.size() < wanted) asio::read(socket_, buffer_, asio::transfer_exactly(wanted - buffer_.size()));
        reply.text.assign(asio::buffers_begin(buffer_.data()), asio::buffers_begin(buffer_.data()) + size);
        buffer_.consume(wanted);
      }
    }
    if (reply.kind == '*') {
      const long long count = std::stoll(reply.text);
      // An empty array and a null array ("*-1") both skip the loop and leave elements empty.
      for (long long i = 0; i < count; ++i) reply.elements.push_back(read());
    }
    return reply;
  }

  asio::ip::tcp::socket socket_;
  asio::streambuf buffer_;
};

void put_u32(std::string& out, std::uint32_t value) {
  // Writes the lowest byte first whatever the byte order of the host: 258 becomes 02 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(value >> shift));
}

// The ADDBATCH block of rows [first, first + count).
std::string batch_block(const Matrix& data, std::uint32_t first, std::uint32_t count) {
  std::string block;
  // Eight bytes hold the count and the dimension; each row then takes 4 bytes of id and 4 per
  // component.
  block.reserve(8 + count * (4 + 4 * kDim));
  put_u32(block, count);
  put_u32(block, kDim);
  for (std::uint32_t id = first; id < first + count; ++id) {
    put_u32(block, id);
    // Sending the bit pattern keeps the float exact: 1.0f is 0x3F800000 and goes out as 00 00 80
    // 3F.
    for (float value : row(data, id)) put_u32(block, std::bit_cast<std::uint32_t>(value));
  }
  return block;
}

std::string vector_json(std::span<const float> vector) {
  std::string out = "[";
  char buffer[32];
  for (std::size_t i = 0; i < vector.size(); ++i) {
    // Nine significant digits are enough to get the same float back from the text. The longest
    // output, such as ",-1.17549435e-38", has 16 characters and fits the buffer easily.
    std::snprintf(buffer, sizeof(buffer), "%s%.9g", i ? "," : "", vector[i]);
    out += buffer;
  }
  return out + "]";
}

std::vector<std::uint32_t> ids_of(const Reply& reply) {
  // Error replies end the run here too, which is why search can use call instead of must.
  if (reply.kind != '*') fail("VSEARCH: " + reply.text);
  std::vector<std::uint32_t> ids;
  // Each element is itself an array with the id first. The order of the reply is kept.
  for (const Reply& pair : reply.elements) ids.push_back(static_cast<std::uint32_t>(pair.elements.at(0).integer));
  return ids;
}

// qps covers the searches of all rounds, while recall is taken from the first pass over the
// queries.
struct SearchRun {
  double qps;
  double recall;
};

SearchRun search(unsigned short port, const std::string& secret, const std::vector<std::string>& queries,
                 const Neighbours& truth, std::size_t connections, std::size_t rounds) {
  // The total does not depend on the number of connections: 5 rounds of 1,000 queries are 5,000
  // searches whether 1 or 8 connections share them.
  const std::size_t total = rounds * queries.size();
  // Sized before the threads start, so that each thread can assign its own elements without a lock
  // and nothing is reallocated.
  Neighbours found(queries.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  asio::io_context io;
  std::vector<std::unique_ptr<Connection>> links;
  for (std::size_t c = 0; c < connections; ++c) {
    links.push_back(std::make_unique<Connection>(io, port));
    // Connecting and authenticating happen before the clock starts, so they do not count towards
    // qps.
    links.back()->must({"SAUTH", secret});
  }
  const auto start = Clock::now();
  for (std::size_t c = 0; c < connections; ++c) {
    threads.emplace_back([&, link = links[c].get()] {
      // The shared counter gives each index to exactly one thread, and a faster connection simply
      // takes more of them. A thread ends when it draws an index of total or above.
      for (std::size_t i = next++; i < total; i = next++) {
        // Later rounds repeat the same queries: with 1,000 queries, index 2,500 is query 500.
        const std::size_t q = i % queries.size();
        auto ids = ids_of(link->call({"VSEARCH", "bench", queries[q], std::to_string(kK)}));
        // Results are kept from the first round alone, so each element of found has a single
        // writer; later rounds add only to the timing.
        if (i < queries.size()) found[q] = std::move(ids);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // The members of a braced list are evaluated from left to right, so the elapsed time is read
  // before recall does its work. The joins above must come first, since found is complete only
  // then.
  return {static_cast<double>(total) / seconds_since(start), recall(found, truth)};
}

// The ids of `ids` whose own vector in `items` is not the first result at candidate size `ef`.
template <class D>
std::size_t unfindable(const LorpexSide<D>& index, const Collection& items, std::size_t ef) {
  constexpr std::size_t kThreads = 8;
  std::vector<std::size_t> missed(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Contiguous ranges without gaps or overlaps, even when the size is not a multiple of 8:
      // with 10 items, thread 3 takes 3 to 4 and thread 4 starts at 5.
      const std::size_t first = items.size() * t / kThreads, end = items.size() * (t + 1) / kThreads;
      const Matrix part(items.data.begin() + static_cast<std::ptrdiff_t>(first * kDim),
                        items.data.begin() + static_cast<std::ptrdiff_t>(end * kDim));
      const Neighbours found = index.search(part, ef).first;
      // Row i of part is item first + i, and its id is looked up because ids need not equal
      // positions. An empty result counts as a miss, and so does another item with an identical
      // vector ranked first. Each thread adds to its own slot of missed.
      for (std::size_t i = 0; i < found.size(); ++i) missed[t] += found[i].empty() || found[i][0] != items.ids[first + i];
    });
  }
  for (auto& thread : threads) thread.join();
  std::size_t total = 0;
  for (std::size_t m : missed) total += m;
  return total;
}

// Keeps two states in step: index goes through every round of updates, while items holds the
// vectors it should contain. The truth and the fresh build both come from items, so a difference
// between the two recalls is due to the updates.
template <class D>
void churn(std::size_t n, std::size_t query_count, std::size_t rounds) {
  constexpr std::size_t kThreads = 8, kRecallEf = 50, kLargeEf = 1000;
  const std::size_t per_round = n / 10;
  // The rows after the first n are the replacements. With n = 20,000 and 5 rounds, 2,000 items
  // change per round and the set has 30,000 rows, so next_row ends exactly at the end.
  const Dataset set = make_dataset("latent", n + rounds * per_round, query_count);
  Collection items;
  // Ids equal row positions here, and the copy into items.data below relies on that.
  for (std::uint32_t id = 0; id < n; ++id) items.append(id, row(set.data, id));
  LorpexSide<D> index(items);
  index.build(kThreads, 1);
  std::mt19937 rng(7);
  std::size_t next_row = n;
  for (std::size_t round = 0; round < rounds; ++round) {
    std::vector<std::uint32_t> replaced;
    // Sampling is without repetition, so an id occurs at most once in an update; a later round may
    // pick it again. The fixed seed makes the choice repeatable.
    std::sample(items.ids.begin(), items.ids.end(), std::back_inserter(replaced), per_round, rng);
    Collection update;
    for (std::uint32_t id : replaced) {
      const auto vector = row(set.data, next_row++);
      // Overwrites the old vector in place, so that items keeps n entries and the final truth uses
      // the new vectors.
      std::copy(vector.begin(), vector.end(), items.data.begin() + static_cast<std::ptrdiff_t>(id * kDim));
      update.append(id, vector);
    }
    index.add(update);
    index.build(kThreads, static_cast<std::uint32_t>(round + 2));
  }
  LorpexSide<D> fresh(items);
  fresh.build(kThreads, 100);
  const Neighbours truth = brute_force<D>(items, set.queries);
  std::printf("churn rounds=%zu replaced=%.2f recall=%.4f fresh_recall=%.4f unfindable=%zu fresh_unfindable=%zu\n",
              rounds, static_cast<double>(per_round) / static_cast<double>(n),
              recall(index.search(set.queries, kRecallEf).first, truth),
              recall(fresh.search(set.queries, kRecallEf).first, truth), unfindable(index, items, kLargeEf),
              unfindable(fresh, items, kLargeEf));
  std::printf("# churn n=%zu ef_recall=%zu ef_unfindable=%zu\n", n, kRecallEf, kLargeEf);
  std::fflush(stdout);
}

template <class D>
int run(unsigned short port, const std::string& secret, std::size_t n, std::size_t query_count,
        const std::string& metric, const std::string& ef_search, std::size_t rounds, std::size_t churn_n) {
  const Dataset set = make_dataset("latent", n, query_count);
  // Numbered ids are the row numbers, the same ids batch_block sends, so the server's results can
  // be compared with this truth directly.
  const Neighbours truth = brute_force<D>(Collection::numbered(set.data), set.queries);
  std::vector<std::string> queries;
  // The queries are turned into text once, before any timing, so formatting does not lower qps.
  for (std::size_t q = 0; q < rows(set.queries); ++q) queries.push_back(vector_json(row(set.queries, q)));

  asio::io_context io;
  Connection admin(io, port);
  admin.must({"SAUTH", secret});
  // An error reply is ignored here, so the run goes on whether or not there was an index to drop.
  admin.call({"VDROP", "bench"});
  admin.must({"VCREATE", "bench", std::to_string(kDim), "METRIC", metric, "EF_SEARCH", ef_search});
  const auto load_start = Clock::now();
  for (std::uint32_t first = 0; first < n; first += kBatchItems) {
    // The last batch may be shorter: with n = 25,000 the counts are 10,000, 10,000 and 5,000.
    const std::uint32_t count = std::min<std::uint32_t>(kBatchItems, static_cast<std::uint32_t>(n) - first);
    admin.must({"VADDBATCH", "bench", batch_block(set.data, first, count)});
  }
  std::printf("# vaddbatch items=%zu seconds=%.3f\n", n, seconds_since(load_start));
  const auto build_start = Clock::now();
  admin.must({"VBUILD", "bench"});
  std::printf("vbuild seconds=%.3f\n", seconds_since(build_start));
  std::fflush(stdout);
  double single = 0;
  // One connection has to run first, because its qps is the base of the speedup printed for 8.
  for (std::size_t connections : {1, 8}) {
    const SearchRun r = search(port, secret, queries, truth, connections, rounds);
    if (connections == 1) single = r.qps;
    std::printf("vsearch connections=%zu qps=%.0f recall=%.4f\n", connections, r.qps, r.recall);
    if (connections != 1) std::printf("# speedup=%.2f\n", r.qps / single);
    std::fflush(stdout);
  }
  admin.must({"VDROP", "bench"});
  churn<D>(churn_n, query_count, 5);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s PORT SECRET [n=100000] [queries=1000] [metric=euclidean] [ef_search=50] [rounds=5] "
                 "[churn_n=20000]\n",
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
  const std::size_t churn_n = std::stoul(arg(8, "20000"));
  // The distance type chosen here computes the truth and has to match the METRIC sent to the
  // server, or recall would compare two different orderings.
  if (metric == "cosine") return bench::run<lorpex::Cosine>(port, argv[2], n, queries, metric, ef_search, rounds, churn_n);
  return bench::run<lorpex::Euclidean>(port, argv[2], n, queries, metric, ef_search, rounds, churn_n);
}
