// Mixed reads and writes from many connections across several databases,
// with latency percentiles and a check that no acknowledged write is lost.
//   nuvrakv_mixed_load --port P [--secret S] --dbs 1,...,10 [--connections 500]
//       [--seconds 60] [--threads 8] [--reads 50] [--value-size 64] [--keys 200]
//       [--state FILE]
//   nuvrakv_mixed_load --port P [--secret S] --verify FILE
// Connection c logs in (SAUTH, when a secret is given), selects database
// dbs[c % count] and, one request at a time, writes (SET) or reads back (GET)
// its own keys, checking each value read against the last acknowledged write;
// `--reads` is the percentage of reads. Its n-th write goes to key
// "load:<c>:<n mod keys>" (`--keys` 0: to "load:<c>:<n>"), so a long load
// overwrites a fixed set of keys and memory should level off. At the end
// every key is read back in MGET batches. Prints one line:
//   ops=.. seconds=.. ops_per_sec=.. p50_us=.. p99_us=.. p999_us=.. max_us=..
//   acked_writes=.. keys=.. errors=.. wrong=.. lost=..
// `--state` keeps "<c> <db> <acknowledged> <keys>" lines for a later `--verify` run
// (after a restart). Exits 1 when a reply was an error, a read was wrong or
// an acknowledged write is missing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace {

using asio::awaitable;
using asio::use_awaitable;
using Clock = std::chrono::steady_clock;

struct Options {
  unsigned short port = 0;
  std::string secret;
  std::vector<std::uint64_t> dbs;
  int connections = 500;
  double seconds = 60;
  int threads = 8;
  int reads = 50;
  std::size_t value_size = 64;
  std::uint64_t keys = 200;
  std::string state;
  std::string verify;
};

using Args = std::vector<std::string>;

template <class... Words>
Args words(Words&&... w) {
  return Args{std::string(std::forward<Words>(w))...};
}

struct Reply {
  char kind = 0;  // '+', '-', ':', '$' ('$' with `null` for a nil), '*'
  std::string text;
  bool null = false;
  std::vector<Reply> elements;
};

class RespClient {
 public:
  explicit RespClient(asio::any_io_executor executor) : socket_(executor) {}

  awaitable<void> connect(unsigned short port, const std::string& secret, std::uint64_t db) {
    co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port}, use_awaitable);
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // Named: g++ 12 cannot keep a braced list's temporaries across co_await.
    const Args login = words("SAUTH", secret);
    if (!secret.empty()) co_await must(login);
    const Args select = words("SELECT", std::to_string(db));
    co_await must(select);
  }

  awaitable<Reply> call(const std::vector<std::string>& args) {
    std::string request = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& arg : args) request += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    co_await asio::async_write(socket_, asio::buffer(request), use_awaitable);
    co_return co_await read();
  }

  awaitable<Reply> must(const std::vector<std::string>& args) {
    Reply reply = co_await call(args);
    if (reply.kind == '-') throw std::runtime_error(args[0] + ": " + reply.text);
    co_return reply;
  }

 private:
  awaitable<std::string> line() {
    std::size_t n = co_await asio::async_read_until(socket_, asio::dynamic_buffer(in_), "\r\n", use_awaitable);
    std::string text = in_.substr(0, n - 2);
    in_.erase(0, n);
    co_return text;
  }

  awaitable<Reply> read() {
    std::string head = co_await line();
    Reply reply;
    reply.kind = head.empty() ? '?' : head[0];
    reply.text = head.empty() ? head : head.substr(1);
    if (reply.kind == '$') {
      const long long size = std::stoll(reply.text);
      reply.text.clear();
      reply.null = size < 0;
      if (size >= 0) {
        const std::size_t wanted = static_cast<std::size_t>(size) + 2;
        if (in_.size() < wanted) {
          co_await asio::async_read(socket_, asio::dynamic_buffer(in_), asio::transfer_exactly(wanted - in_.size()),
                                    use_awaitable);
        }
        reply.text = in_.substr(0, static_cast<std::size_t>(size));
        in_.erase(0, wanted);
      }
    } else if (reply.kind == '*') {
      const long long count = std::stoll(reply.text);
      for (long long i = 0; i < count; ++i) reply.elements.push_back(co_await read());
    }
    co_return reply;
  }

  asio::ip::tcp::socket socket_;
  std::string in_;
};

// One connection's writes: `acked` acknowledged, over `slots` keys (0: a
// key per write).
struct Writer {
  int id = 0;
  std::uint64_t db = 0;
  std::uint64_t acked = 0;
  std::uint64_t slots = 0;

  std::uint64_t slot_of(std::uint64_t n) const { return slots ? n % slots : n; }
  std::uint64_t keys_written() const { return slots ? std::min(acked, slots) : acked; }
  // The last acknowledged write to a key below keys_written().
  std::uint64_t last_write(std::uint64_t slot) const { return slots ? slot + (acked - 1 - slot) / slots * slots : slot; }
};

// What the connections of one client thread saw; only that thread writes it.
struct Tally {
  std::vector<std::uint32_t> latencies_us;
  long errors = 0;
  long wrong = 0;
  long lost = 0;
};

std::string key_of(int id, std::uint64_t n) { return "load:" + std::to_string(id) + ":" + std::to_string(n); }

std::string value_of(int id, std::uint64_t n, std::size_t size) {
  std::string value = "v:" + std::to_string(id) + ":" + std::to_string(n) + ":";
  if (value.size() < size) value.resize(size, 'x');
  return value;
}

void note_error(Tally& tally, const std::string& what) {
  if (tally.errors++ < 5) std::fprintf(stderr, "error: %s\n", what.c_str());
}

awaitable<void> drive(const Options& o, Writer& w, Tally& tally, Clock::time_point end) {
  try {
    RespClient client(co_await asio::this_coro::executor);
    co_await client.connect(o.port, o.secret, w.db);
    std::minstd_rand rng(static_cast<unsigned>(w.id) + 1);
    while (Clock::now() < end) {
      const bool read = w.acked > 0 && static_cast<int>(rng() % 100) < o.reads;
      const std::uint64_t slot = read ? rng() % w.keys_written() : w.slot_of(w.acked);
      const std::uint64_t n = read ? w.last_write(slot) : w.acked;
      const auto start = Clock::now();
      const Args request = read ? words("GET", key_of(w.id, slot))
                                : words("SET", key_of(w.id, slot), value_of(w.id, n, o.value_size));
      Reply reply = co_await client.call(request);
      tally.latencies_us.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
      if (reply.kind == '-') {
        note_error(tally, reply.text);
      } else if (!read && reply.kind == '+' && reply.text == "OK") {
        ++w.acked;
      } else if (read && (reply.null || reply.text != value_of(w.id, n, o.value_size))) {
        if (tally.wrong++ < 5) std::fprintf(stderr, "wrong value of %s\n", key_of(w.id, slot).c_str());
      }
    }
  } catch (const std::exception& e) {
    note_error(tally, std::string("connection ") + std::to_string(w.id) + ": " + e.what());
  }
}

// Reads back every acknowledged key of `w`.
awaitable<void> check(const Options& o, const Writer& w, Tally& tally) {
  constexpr std::uint64_t kBatch = 1000;
  try {
    RespClient client(co_await asio::this_coro::executor);
    co_await client.connect(o.port, o.secret, w.db);
    for (std::uint64_t first = 0; first < w.keys_written(); first += kBatch) {
      Args args = words("MGET");
      const std::uint64_t last = std::min(w.keys_written(), first + kBatch);
      for (std::uint64_t slot = first; slot < last; ++slot) args.push_back(key_of(w.id, slot));
      Reply reply = co_await client.must(args);
      for (std::uint64_t slot = first; slot < last && slot - first < reply.elements.size(); ++slot) {
        const Reply& value = reply.elements[slot - first];
        if (value.null) {
          if (tally.lost++ < 5) std::fprintf(stderr, "lost %s\n", key_of(w.id, slot).c_str());
        } else if (value.text != value_of(w.id, w.last_write(slot), o.value_size)) {
          if (tally.wrong++ < 5) std::fprintf(stderr, "stale or wrong %s\n", key_of(w.id, slot).c_str());
        }
      }
      if (reply.elements.size() != last - first) note_error(tally, "MGET answered a short array");
    }
  } catch (const std::exception& e) {
    note_error(tally, std::string("check of connection ") + std::to_string(w.id) + ": " + e.what());
  }
}

// Runs `task(writer, tally)` for every writer on o.threads event loops.
template <class Task>
std::vector<Tally> run_all(const Options& o, std::vector<Writer>& writers, Task task) {
  const int threads = std::max(1, o.threads);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) loops.push_back(std::make_unique<asio::io_context>(1));
  for (std::size_t i = 0; i < writers.size(); ++i) {
    const std::size_t t = i % static_cast<std::size_t>(threads);
    asio::co_spawn(*loops[t], task(writers[i], tallies[t]), asio::detached);
  }
  std::vector<std::thread> runners;
  for (auto& loop : loops) runners.emplace_back([l = loop.get()] { l->run(); });
  for (auto& runner : runners) runner.join();
  return tallies;
}

Tally merge(std::vector<Tally> tallies) {
  Tally all;
  for (Tally& t : tallies) {
    all.latencies_us.insert(all.latencies_us.end(), t.latencies_us.begin(), t.latencies_us.end());
    all.errors += t.errors;
    all.wrong += t.wrong;
    all.lost += t.lost;
  }
  return all;
}

std::uint32_t percentile(std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

std::vector<Writer> writers_of(const Options& o) {
  std::vector<Writer> writers;
  if (!o.verify.empty()) {
    std::ifstream in(o.verify);
    Writer w;
    while (in >> w.id >> w.db >> w.acked >> w.slots) writers.push_back(w);
    return writers;
  }
  for (int c = 0; c < o.connections; ++c) {
    writers.push_back(Writer{c, o.dbs[static_cast<std::size_t>(c) % o.dbs.size()], 0, o.keys});
  }
  return writers;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  CLI::App app("Mixed reads and writes across databases, with latency percentiles and a lost-write check");
  app.add_option("--port", o.port, "server port")->required();
  app.add_option("--secret", o.secret, "admin secret for SAUTH (none: no login)");
  app.add_option("--dbs", o.dbs, "database numbers")->delimiter(',');
  app.add_option("--connections", o.connections, "connections")->check(CLI::PositiveNumber);
  app.add_option("--seconds", o.seconds, "length of the load");
  app.add_option("--threads", o.threads, "client threads")->check(CLI::PositiveNumber);
  app.add_option("--reads", o.reads, "percentage of reads")->check(CLI::Range(0, 100));
  app.add_option("--value-size", o.value_size, "bytes per value");
  app.add_option("--keys", o.keys, "keys per connection, overwritten in turn (0: a new key per write)");
  app.add_option("--state", o.state, "file to keep the acknowledged counts in");
  app.add_option("--verify", o.verify, "only read back the keys a --state file names");
  CLI11_PARSE(app, argc, argv);
  if (o.dbs.empty() && o.verify.empty()) {
    std::fprintf(stderr, "--dbs is required for a load\n");
    return 2;
  }

  std::vector<Writer> writers = writers_of(o);
  Tally all;
  double seconds = 0;
  if (o.verify.empty()) {
    const auto begin = Clock::now();
    const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
    all = merge(run_all(o, writers, [&](Writer& w, Tally& t) { return drive(o, w, t, end); }));
    seconds = std::chrono::duration<double>(Clock::now() - begin).count();
    if (!o.state.empty()) {
      std::ofstream out(o.state);
      for (const Writer& w : writers) out << w.id << ' ' << w.db << ' ' << w.acked << ' ' << w.slots << '\n';
    }
  }
  Tally checked = merge(run_all(o, writers, [&](Writer& w, Tally& t) { return check(o, w, t); }));
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  const std::size_t ops = all.latencies_us.size();
  std::uint64_t keys = 0, writes = 0;
  for (const Writer& w : writers) {
    keys += w.keys_written();
    writes += w.acked;
  }
  const long errors = all.errors + checked.errors, wrong = all.wrong + checked.wrong;
  if (o.verify.empty()) {
    std::printf("ops=%zu seconds=%.1f ops_per_sec=%.0f p50_us=%u p99_us=%u p999_us=%u max_us=%u ", ops, seconds,
                static_cast<double>(ops) / seconds, percentile(all.latencies_us, 0.50),
                percentile(all.latencies_us, 0.99), percentile(all.latencies_us, 0.999),
                all.latencies_us.empty() ? 0 : all.latencies_us.back());
  }
  std::printf("acked_writes=%llu keys=%llu errors=%ld wrong=%ld lost=%ld\n", static_cast<unsigned long long>(writes),
              static_cast<unsigned long long>(keys), errors, wrong, checked.lost);
  return errors + wrong + checked.lost == 0 ? 0 : 1;
}
