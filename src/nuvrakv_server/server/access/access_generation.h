#pragma once

#include <atomic>
#include <cstdint>

namespace nuvrakv::server {

// Counts the changes of who may do what. A change advances it once its write
// to DB0 is done, also a failed one, which may have stored it all the same;
// a session whose rights were derived at an older count derives them again
// before its next command. Reading it is the only cost every command pays.
class AccessGeneration {
 public:
  std::uint64_t current() const { return count_.load(std::memory_order_acquire); }
  void advance() { count_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace nuvrakv::server
