// zelk against LMDB: bulk load, random point reads and a full ordered scan
// on the same keys (with warm caches, then again after a reopen, when pages
// come from the file), single-insert commits (non-durable; durable after
// them; durable on a new database), and the file size that paced durability
// leaves when large values are rewritten.

#include <lmdb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zelk/src/zelk.h"

namespace {

// Filled by parse() from pairs of flag and value. The workload closures keep a reference to it, so
// it must outlive them.
struct Options {
  std::size_t n = 1000000;
  std::size_t non_durable = 100000;
  std::size_t durable = 1000;
  bool space = true;
  // Only the load and the read workloads, each repeated `rounds` times (for
  // profiles and A/B comparisons of the read path).
  bool reads_only = false;
  // parse() raises this to at least 1. Both the warm and the reopened reads run this many rounds.
  int rounds = 1;
  // Workloads to time, comma-separated; empty times all. The others still
  // run where a timed one needs their data (the bulk load, the reopen).
  std::string only;
  // Without the peer (for profiling zelk alone) its times print as 0.
  bool lmdb = true;
  // main() works in a subdirectory of this path named after the process id and removes that
  // subdirectory at the end.
  std::filesystem::path dir = std::filesystem::temp_directory_path();
};

// The same seed gives the same keys on every run, because the standard fixes the output of
// mt19937_64. Duplicates are not filtered out, but 62^16 is about 4.8e28, so they are not to be
// expected. The keys are left unsorted, so a bulk load inserts in random order.
std::vector<std::string> random_keys(std::size_t n, std::uint64_t seed) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::mt19937_64 rng(seed);
  std::vector<std::string> keys(n, std::string(16, ' '));
  for (auto& key : keys) {
    for (char& c : key) c = alphabet[rng() % 62];
  }
  return keys;
}

double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Leaves through std::exit, which does not destroy the locals of main(), so the benchmark's
// directory stays on disk after a failure.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_engine: %s\n", what.c_str());
  std::exit(1);
}

// Hands the result back so that a call can be checked and used in one expression, as in
// `*check(...)` or `check(...)->has_value()`. It covers errors alone: a lookup that succeeds but
// finds nothing passes, and the caller has to test the value inside.
template <class T>
T check(T result, const char* what) {
  if (!result) die(std::string(what) + ": " + result.error().text());
  return result;
}

// MDB_NOTFOUND is non-zero too, so a missing key in the point reads ends the program here, as "key
// missing" does on the zelk side.
void lmdb_check(int rc, const char* what) {
  if (rc != 0) die(std::string(what) + ": " + mdb_strerror(rc));
}

// Both engines fill the same five members, so main() can name a workload by a pointer to member
// and run it on either side.
struct Workloads {
  std::function<void()> bulk_load, non_durable, durable, point_reads, scan;
};

using ZelkDb = std::optional<zelk::DatabaseHandle>;

ZelkDb open_zelk(const std::filesystem::path& path) {
  return std::move(*check(zelk::DatabaseHandle::open(path.string()), "open"));
}

// The closures hold `db` by reference to the optional, not the handle inside it. main() can
// therefore reset and refill it, and the same workloads carry on with the reopened database. The
// key lists, the options and the counter are referenced as well and must outlive the result.
Workloads zelk_workloads(ZelkDb& db, const std::vector<std::string>& keys,
                         const std::vector<std::string>& extra, const std::vector<std::string>& lookups,
                         const Options& opt, std::size_t& scanned) {
  const std::string value(100, 'v');
  // One transaction per key, so the time of a commit dominates these workloads rather than the
  // insert itself.
  auto single_insert = [&db, value](const std::string& key, zelk::CommitDurability durability) {
    auto txn = check(db->begin_write(), "begin_write");
    txn->set_durability(durability);
    auto table = check(txn->open_data_table(), "open_data_table");
    check(table->insert(key, value), "insert");
    table->close();
    check(txn->commit(), "commit");
  };
  Workloads w;
  w.bulk_load = [&db, &keys, value] {
    auto txn = check(db->begin_write(), "begin_write");
    auto table = check(txn->open_data_table(), "open_data_table");
    for (const auto& key : keys) check(table->insert(key, value), "insert");
    table->close();
    check(txn->commit(), "commit");
  };
  w.non_durable = [&extra, &opt, single_insert] {
    for (std::size_t i = 0; i < opt.non_durable; ++i) single_insert(extra[i], zelk::CommitDurability::NonDurable);
  };
  w.durable = [&extra, &opt, single_insert] {
    for (std::size_t i = 0; i < opt.durable; ++i) {
      // Durable keys start where the non-durable ones end: with the defaults they are
      // extra[100000] to extra[100999]. `extra` must hold non_durable + durable keys.
      single_insert(extra[opt.non_durable + i], zelk::CommitDurability::Durable);
    }
  };
  // Reads as a server would make them: values into a buffer it reuses, a
  // scan as views.
  w.point_reads = [&db, &lookups] {
    auto txn = check(db->begin_read(), "begin_read");
    auto table = check(txn->open_data_table(), "open_data_table");
    std::string value;
    for (const auto& key : lookups) {
      // check() handles a failed read; the value inside tells whether the key was found.
      if (!*check(table->get_into(key, value), "get")) die("zelk: key missing");
    }
  };
  w.scan = [&db, &scanned] {
    auto txn = check(db->begin_read(), "begin_read");
    auto table = check(txn->open_data_table(), "open_data_table");
    // The scan ends at the first result that holds no entry. `scanned` is added to and not reset,
    // so it totals all rounds.
    auto range = check(table->iter(), "iter");
    while (check(range->next_view(), "next")->has_value()) ++scanned;
  };
  return w;
}

// Owns the environment and closes it on destruction, so it must not be copied: two copies would
// close the same pointer.
struct Lmdb {
  MDB_env* env = nullptr;
  MDB_dbi dbi = 0;
  ~Lmdb() {
    if (env) mdb_env_close(env);
  }
};

void lmdb_put(Lmdb& lmdb, const std::string& key, const std::string& value, MDB_txn* txn) {
  // MDB_val has no const form. The cast is sound because mdb_put with no flags reads the key and
  // value and does not write through them.
  MDB_val k{key.size(), const_cast<char*>(key.data())};
  MDB_val v{value.size(), const_cast<char*>(value.data())};
  lmdb_check(mdb_put(txn, lmdb.dbi, &k, &v, 0), "mdb_put");
}

// Mirrors zelk_workloads() step for step. `lmdb` is captured by reference, so the environment and
// table handle are looked up at each run and may be replaced by open_lmdb() in between.
Workloads lmdb_workloads(Lmdb& lmdb, const std::vector<std::string>& keys, const std::vector<std::string>& extra,
                         const std::vector<std::string>& lookups, const Options& opt, std::size_t& scanned) {
  const std::string value(100, 'v');
  auto single_insert = [&lmdb, value](const std::string& key) {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(lmdb.env, nullptr, 0, &txn), "mdb_txn_begin");
    lmdb_put(lmdb, key, value, txn);
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  };
  Workloads w;
  w.bulk_load = [&lmdb, &keys, value] {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(lmdb.env, nullptr, 0, &txn), "mdb_txn_begin");
    for (const auto& key : keys) lmdb_put(lmdb, key, value, txn);
    lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
  };
  w.non_durable = [&lmdb, &extra, &opt, single_insert] {
    // Commits skip the sync to disk only while this workload runs. The flag has to be cleared
    // afterwards, or the durable workload on the same environment would time unsynced commits.
    lmdb_check(mdb_env_set_flags(lmdb.env, MDB_NOSYNC, 1), "mdb_env_set_flags");
    for (std::size_t i = 0; i < opt.non_durable; ++i) single_insert(extra[i]);
    lmdb_check(mdb_env_set_flags(lmdb.env, MDB_NOSYNC, 0), "mdb_env_set_flags");
  };
  w.durable = [&extra, &opt, single_insert] {
    for (std::size_t i = 0; i < opt.durable; ++i) single_insert(extra[opt.non_durable + i]);
  };
  // The value into the same kind of reused buffer as zelk's get_into: a
  // reader uses the bytes, and LMDB's pointer lives only as long as its
  // transaction.
  w.point_reads = [&lmdb, &lookups] {
    MDB_txn* txn = nullptr;
    lmdb_check(mdb_txn_begin(lmdb.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    std::string value;
    for (const auto& key : lookups) {
      MDB_val k{key.size(), const_cast<char*>(key.data())};
      MDB_val v;
      lmdb_check(mdb_get(txn, lmdb.dbi, &k, &v), "mdb_get");
      value.assign(static_cast<const char*>(v.mv_data), v.mv_size);
    }
    // A read-only transaction has nothing to commit; aborting it releases its snapshot.
    mdb_txn_abort(txn);
  };
  w.scan = [&lmdb, &scanned] {
    MDB_txn* txn = nullptr;
    MDB_cursor* cursor = nullptr;
    lmdb_check(mdb_txn_begin(lmdb.env, nullptr, MDB_RDONLY, &txn), "mdb_txn_begin");
    lmdb_check(mdb_cursor_open(txn, lmdb.dbi, &cursor), "mdb_cursor_open");
    MDB_val k, v;
    // Any non-zero code ends the loop, normally MDB_NOTFOUND after the last key. A scan cut short
    // would show up when main() compares the two totals.
    for (int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST); rc == 0; rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT)) {
      ++scanned;
    }
    mdb_cursor_close(cursor);
    mdb_txn_abort(txn);
  };
  return w;
}

// Serves for the first open and for a reopen: an environment already held is closed first, then
// the same directory is opened again.
void open_lmdb(Lmdb& lmdb, const std::filesystem::path& dir) {
  if (lmdb.env) mdb_env_close(lmdb.env);
  std::filesystem::create_directories(dir);
  lmdb_check(mdb_env_create(&lmdb.env), "mdb_env_create");
  // The map size is the upper limit of the database, here 8 GiB. The size_t matters, as 8 << 30
  // does not fit in a 32-bit int.
  lmdb_check(mdb_env_set_mapsize(lmdb.env, std::size_t{8} << 30), "mdb_env_set_mapsize");
  lmdb_check(mdb_env_open(lmdb.env, dir.c_str(), 0, 0600), "mdb_env_open");
  MDB_txn* txn = nullptr;
  lmdb_check(mdb_txn_begin(lmdb.env, nullptr, 0, &txn), "mdb_txn_begin");
  // A null name opens the unnamed main database. The handle can be used by later transactions only
  // once this one has committed.
  lmdb_check(mdb_dbi_open(txn, nullptr, 0, &lmdb.dbi), "mdb_dbi_open");
  lmdb_check(mdb_txn_commit(txn), "mdb_txn_commit");
}

Options parse(int argc, char** argv) {
  Options opt;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--n") {
      opt.n = std::stoul(argv[i + 1]);
    } else if (flag == "--non-durable") {
      opt.non_durable = std::stoul(argv[i + 1]);
    } else if (flag == "--durable") {
      opt.durable = std::stoul(argv[i + 1]);
    } else if (flag == "--space") {
      opt.space = std::string(argv[i + 1]) != "0";
    } else if (flag == "--reads-only") {
      opt.reads_only = std::string(argv[i + 1]) != "0";
    } else if (flag == "--rounds") {
      opt.rounds = std::max(1, std::stoi(argv[i + 1]));
    } else if (flag == "--lmdb") {
      opt.lmdb = std::string(argv[i + 1]) != "0";
    } else if (flag == "--only") {
      opt.only = argv[i + 1];
    } else if (flag == "--dir") {
      opt.dir = argv[i + 1];
    } else {
      die("unknown option " + flag);
    }
  }
  return opt;
}

// The file size after rewriting 20 values of 200 KB 200 times, one write
// per commit: paced as the server paces them (a durable commit after 100
// writes or 100 ms, the others non-durable), or every commit durable.
double space_mb(const std::filesystem::path& path, bool paced) {
  ZelkDb db = open_zelk(path);
  auto last_durable = std::chrono::steady_clock::now();
  int since_durable = 0;
  for (int round = 0; round < 200; ++round) {
    // The letter changes with the round, so a rewrite stores different bytes from the round
    // before; round 26 starts again at 'a'.
    const std::string value(200 * 1024, static_cast<char>('a' + round % 26));
    for (int k = 0; k < 20; ++k) {
      const auto now = std::chrono::steady_clock::now();
      // The counter advances only when pacing is on, because `!paced` short-circuits. It reaches
      // 100 on the hundredth write since the last durable one, so the 4000 commits include at
      // least 40 durable ones.
      const bool durable = !paced || ++since_durable >= 100 || now - last_durable >= std::chrono::milliseconds(100);
      if (durable) {
        since_durable = 0;
        last_durable = now;
      }
      auto txn = check(db->begin_write(), "begin_write");
      txn->set_durability(durable ? zelk::CommitDurability::Durable : zelk::CommitDurability::NonDurable);
      auto table = check(txn->open_data_table(), "open_data_table");
      check(table->insert("key" + std::to_string(k), value), "insert");
      table->close();
      check(txn->commit(), "commit");
    }
  }
  // Measured while the database is still open. The live values take 20 * 200 KB, about 3.9 MB;
  // what lies above that is overhead and space left by rewrites.
  return static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0);
}

// A ratio below 1 means zelk took less time. With the peer switched off lmdb_s is 0 and the ratio
// prints as inf.
void report(const char* name, double zelk_s, double lmdb_s) {
  std::printf("%s zelk=%.3f lmdb=%.3f ratio=%.2f\n", name, zelk_s, lmdb_s, zelk_s / lmdb_s);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  const auto keys = random_keys(opt.n, 1);
  const auto extra = random_keys(opt.non_durable + opt.durable, 2);
  std::vector<std::string> lookups(keys.size());
  std::mt19937_64 rng(3);
  // Drawn with repetition from the loaded keys, so each lookup must succeed once bulk_load has
  // run. With no keys the loop body is not entered, and there is no modulo by zero.
  for (auto& key : lookups) key = keys[rng() % keys.size()];

  const auto root = opt.dir / ("bench_engine_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  std::size_t zelk_scanned = 0, lmdb_scanned = 0;
  ZelkDb db = open_zelk(root / "db1.zelk");
  Lmdb lmdb;
  open_lmdb(lmdb, root / "lmdb");
  const Workloads z = zelk_workloads(db, keys, extra, lookups, opt, zelk_scanned);
  const Workloads l = lmdb_workloads(lmdb, keys, extra, lookups, opt, lmdb_scanned);
  auto wanted = [&opt](const std::string& name) {
    // Commas around both the list and the name make the match exact: "scan" is not found in
    // ",scan_reopened,".
    return opt.only.empty() || ("," + opt.only + ",").find("," + name + ",") != std::string::npos;
  };
  // A workload left out by --only is skipped, unless `needed_later` says that later steps build on
  // its data; then it runs on both sides without being timed or reported.
  auto run = [&](const char* name, std::function<void()> Workloads::*workload, bool needed_later = false) {
    if (!wanted(name)) {
      if (needed_later) {
        (z.*workload)();
        if (opt.lmdb) (l.*workload)();
      }
      return;
    }
    const double zs = seconds(z.*workload);
    const double ls = opt.lmdb ? seconds(l.*workload) : 0.0;
    report(name, zs, ls);
  };
  run("bulk_load", &Workloads::bulk_load, true);
  for (int round = 0; round < opt.rounds; ++round) {
    run("point_reads", &Workloads::point_reads);
    run("scan", &Workloads::scan);
  }
  // Reopened, zelk's cache starts empty and its pages come from the file.
  for (int round = 0; round < opt.rounds; ++round) {
    // The old handle is dropped before the file is opened again; assigning directly would open it
    // while the first handle still existed.
    db.reset();
    db = open_zelk(root / "db1.zelk");
    open_lmdb(lmdb, root / "lmdb");
    run("point_reads_reopened", &Workloads::point_reads);
    run("scan_reopened", &Workloads::scan);
  }
  if (opt.reads_only) {
    // Both totals grow by the number of keys per scan, so with one round and one million keys each
    // side should reach 2000000.
    if (opt.lmdb && zelk_scanned != lmdb_scanned) die("scans differ");
    db.reset();
    std::filesystem::remove_all(root);
    return 0;
  }
  // Still runs when only the durable commits are wanted, since those are to be timed on a database
  // that has taken the non-durable ones.
  run("non_durable_commits", &Workloads::non_durable, wanted("durable_commits_after_non_durable"));
  run("durable_commits_after_non_durable", &Workloads::durable);

  // The factories need a counter, but only the durable workload runs on the fresh databases, so
  // this stays 0.
  std::size_t unused = 0;
  ZelkDb fresh_db = open_zelk(root / "fresh.zelk");
  Lmdb fresh_lmdb;
  open_lmdb(fresh_lmdb, root / "fresh_lmdb");
  const Workloads fz = zelk_workloads(fresh_db, keys, extra, lookups, opt, unused);
  const Workloads fl = lmdb_workloads(fresh_lmdb, keys, extra, lookups, opt, unused);
  if (wanted("durable_commits_fresh")) {
    const double fzs = seconds(fz.durable);
    report("durable_commits_fresh", fzs, opt.lmdb ? seconds(fl.durable) : 0.0);
  }

  if (opt.lmdb && zelk_scanned != lmdb_scanned) die("scans differ");
  if (opt.space && wanted("space")) {
    // Each mode gets a file of its own, so both sizes start from an empty database.
    const double paced = space_mb(root / "paced.zelk", true);
    const double durable_only = space_mb(root / "durable_only.zelk", false);
    std::printf("space paced_mb=%.1f durable_only_mb=%.1f ratio=%.2f\n", paced, durable_only, paced / durable_only);
  }
  db.reset();
  fresh_db.reset();
  std::filesystem::remove_all(root);
  return 0;
}
