#pragma once

// Backends over real database files in a fresh temporary directory, and
// ways to run their coroutines.

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "common/fatal.h"
#include "src/nuvrakv_server/data_store/data_store.h"
#include "src/nuvrakv_server/testing/run_awaitable.h"
#include "zelk/src/testing/database_fixture.h"

namespace nuvrakv::testing {

inline DataStore open_backend_or_die(const std::filesystem::path& path, const std::string& key_text = "test key",
                                            BackendOptions options = {}) {
  auto opened = DataStore::open(path, key_text, options);
  if (!opened) common::fatal_error("cannot open the test database: " + opened.error().text());
  return std::move(*opened);
}

// The layers below a database's store, for tests that read or write its
// records as they are stored.
struct StoreInternals {
  static Backend& backend(DataStore& store) { return store.backend_; }
};
inline Backend& raw_backend(DataStore& store) { return StoreInternals::backend(store); }

// Runs one coroutine to its end (and the durable follow-up it may start).
template <class T>
T run(asio::awaitable<T> task) {
  return run_awaitable(std::move(task));
}

// Writes one record exactly as given, past the backend's own forms, and
// reads one back.
inline BackendResult<void> put_raw_record(DataStore& db, const std::string& key, const std::string& value) {
  return run(raw_backend(db).write([&](backend::WriteTable& t) { return t.insert(key, value); }));
}
inline std::optional<std::string> raw_record(DataStore& db, const std::string& key) {
  return run(raw_backend(db).read([&](backend::ReadTable& t) { return t.get(key); })).value();
}

// Runs `make_task(i)` for i in [0, tasks) at once on a pool of threads, each
// on its own strand, and waits for all of them.
template <class MakeTask>
void run_in_parallel(int tasks, MakeTask make_task, int threads = 4) {
  asio::thread_pool pool(threads);
  std::vector<std::future<void>> done;
  for (int i = 0; i < tasks; ++i) done.push_back(asio::co_spawn(asio::make_strand(pool), make_task(i), asio::use_future));
  for (auto& task : done) task.get();
  pool.join();
}

// The contents of "data" in a copy of the file as it is now: what a crash of
// the process at this moment would leave (the copy is repaired at open).
inline zelk::testing::Contents crash_image(const std::filesystem::path& file, const std::filesystem::path& copy) {
  std::filesystem::copy_file(file, copy, std::filesystem::copy_options::overwrite_existing);
  auto db = zelk::testing::open_or_die(copy.string());
  return zelk::testing::read_all(db);
}

}  // namespace nuvrakv::testing
