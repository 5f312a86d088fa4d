#pragma once

#include <filesystem>
#include <optional>

#include "lorpex/src/lmdb.h"

namespace lorpex::testing {

// An LMDB environment with its database "vectors" in a fresh temporary directory, removed again
// when the fixture is dropped.
class TempEnvironment {
 public:
  explicit TempEnvironment(const EnvironmentOptions& options = small_options());
  ~TempEnvironment();
  TempEnvironment(const TempEnvironment&) = delete;
  TempEnvironment& operator=(const TempEnvironment&) = delete;

  static EnvironmentOptions small_options() { return {.map_size = std::size_t{64} << 20}; }

  const Environment& env() const { return *env_; }
  Database db() const { return db_; }
  const std::filesystem::path& dir() const { return dir_; }

  ReadTxn read() const;
  WriteTxn write() const;

 private:
  std::filesystem::path dir_;
  std::optional<Environment> env_;
  Database db_;
};

}  // namespace lorpex::testing
