#pragma once

// Small helpers for tests of whole databases: a temporary directory, and
// writing and reading "data" in one call.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "zelk/src/zelk.h"

namespace zelk::testing {

// A fresh directory below the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;
using Contents = std::map<std::string, std::string>;

DatabaseHandle open_or_die(const std::string& path);
// One write transaction that inserts `pairs` and removes `removals`; with
// `defer_sync` a durable commit leaves its sync owed.
StorageResult<void> write_pairs(const DatabaseHandle& db, const Pairs& pairs, CommitDurability durability,
                                const std::vector<std::string>& removals = {}, bool defer_sync = false);
// Every entry of "data" in a new read transaction (empty when "data" was
// never committed).
Contents read_all(const DatabaseHandle& db);
Contents read_all(TableReader& table);
std::uint64_t file_size(const std::string& path);

}  // namespace zelk::testing
