/*
 * Gives tests temporary directories and a ready LMDB environment, both tied to the lifetime of an
 * object. The environment fixture opens its directory, creates the database and commits, then
 * hands out transactions on request. Setup failures print a message and abort, while failures to
 * delete files are ignored.
 */
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "lorpex/src/lmdb.h"

namespace lorpex::testing {

namespace detail {

// Never returns, so callers can use a result right after the check that calls this.
[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "TempEnvironment: %s\n", what.c_str());
  std::abort();
}

}  // namespace detail

inline std::filesystem::path make_temp_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lorpex-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) detail::fail("mkdtemp failed");
  return pattern;
}

// A fresh temporary directory, removed with everything in it when dropped.
class TempDirectory {
 public:
  TempDirectory() : path_(make_temp_directory()) {}
  ~TempDirectory() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would remove the same directory a second time, while the other object may still be
  // using it.
  TempDirectory(const TempDirectory&) = delete;
  TempDirectory& operator=(const TempDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An LMDB environment with its database "vectors" in a fresh temporary directory, removed again
// when the fixture is dropped.
class TempEnvironment {
 public:
  explicit TempEnvironment(const EnvironmentOptions& options = small_options());
  ~TempEnvironment();
  TempEnvironment(const TempEnvironment&) = delete;
  TempEnvironment& operator=(const TempEnvironment&) = delete;

  // MDB_NOTLS lets a test thread hold several read transactions at once.
  static EnvironmentOptions small_options() {
    // 64 << 20 is 67108864 bytes, or 64 MiB, the most data a test can store with these options.
    return {.map_size = std::size_t{64} << 20, .flags = MDB_NOTLS};
  }

  const Environment& env() const { return *env_; }
  Database db() const { return db_; }
  const std::filesystem::path& dir() const { return dir_; }

  ReadTxn read() const;
  // LMDB allows one write transaction at a time, so a test must end one before it begins the next.
  WriteTxn write() const;

 private:
  std::filesystem::path dir_ = make_temp_directory();
  // Optional so that it can stay empty until opening succeeds and be closed early in the
  // destructor.
  std::optional<Environment> env_;
  Database db_;
};

inline TempEnvironment::TempEnvironment(const EnvironmentOptions& options) {
  auto env = Environment::open(dir_, options);
  if (!env) detail::fail(env.error().text());
  env_ = std::move(*env);
  auto txn = env_->begin_write();
  if (!txn) detail::fail(txn.error().text());
  auto db = env_->open_database(*txn, "vectors");
  if (!db) detail::fail(db.error().text());
  db_ = *db;
  // LMDB lets other transactions use a newly opened database handle only after this commit.
  if (auto committed = txn->commit(); !committed) detail::fail(committed.error().text());
}

inline TempEnvironment::~TempEnvironment() {
  // Closes the environment before its files are deleted; left to the member destructors, it would
  // close only afterwards.
  env_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

inline ReadTxn TempEnvironment::read() const {
  auto txn = env_->begin_read();
  if (!txn) detail::fail(txn.error().text());
  return std::move(*txn);
}

inline WriteTxn TempEnvironment::write() const {
  auto txn = env_->begin_write();
  if (!txn) detail::fail(txn.error().text());
  return std::move(*txn);
}

}  // namespace lorpex::testing
