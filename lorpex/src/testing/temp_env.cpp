/*
 * Builds a temporary database environment for a test and removes it afterwards. Setup commits the
 * opened database before the constructor returns, because transactions begun later use its handle.
 * A failure in setup or in beginning a transaction aborts the process, so tests receive ready
 * objects and need no checks.
 */
#include "lorpex/src/testing/temp_env.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace lorpex::testing {
namespace {

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "TempEnvironment: %s\n", what.c_str());
  std::abort();
}

}  // namespace

TempEnvironment::TempEnvironment(const EnvironmentOptions& options) {
  std::string pattern = (std::filesystem::temp_directory_path() / "lorpex-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // path afterwards.
  if (mkdtemp(pattern.data()) == nullptr) fail("mkdtemp failed");
  dir_ = pattern;
  auto env = Environment::open(dir_, options);
  if (!env) fail(env.error().text());
  env_ = std::move(*env);
  auto txn = env_->begin_write();
  if (!txn) fail(txn.error().text());
  auto db = env_->open_database(*txn, "vectors");
  if (!db) fail(db.error().text());
  db_ = *db;
  if (auto committed = txn->commit(); !committed) fail(committed.error().text());
}

TempEnvironment::~TempEnvironment() {
  env_.reset();
  std::error_code ec;
  // The error_code form reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

ReadTxn TempEnvironment::read() const {
  auto txn = env_->begin_read();
  if (!txn) fail(txn.error().text());
  return std::move(*txn);
}

WriteTxn TempEnvironment::write() const {
  auto txn = env_->begin_write();
  if (!txn) fail(txn.error().text());
  return std::move(*txn);
}

}  // namespace lorpex::testing
