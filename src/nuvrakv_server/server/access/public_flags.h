#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace nuvrakv::server {

// The `public_read` flags of database records, as last read from DB0, so
// that commands on a database do not each read its record. DATABASE.PUBLIC
// and DATABASE.CREATE set a flag; any other write to DB0 forgets them all.
// A reader fills a flag only if nothing was set or forgotten since it began
// reading, so a slow read never puts back a flag older than a change.
class PublicFlags {
 public:
  struct Lookup {
    std::optional<bool> flag;
    std::uint64_t generation;  // hand back to `fill`
  };

  Lookup find(std::uint64_t db) const;
  void fill(std::uint64_t db, bool flag, std::uint64_t generation);
  void set(std::uint64_t db, bool flag);
  void forget_all();

 private:
  // Numbers beyond the databases that can exist are cached too (as not
  // public); this bound keeps such lookups from growing the map.
  static constexpr std::size_t max_entries = 4096;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, bool> flags_;
  std::uint64_t generation_ = 0;
};

}  // namespace nuvrakv::server
