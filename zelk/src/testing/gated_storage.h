#pragma once

// Test storage over an in-memory file whose syncs wait at a gate the test
// opens and closes, counting the calls that change the file: for checking
// what runs, and what waits, while a sync is under way.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "zelk/src/testing/fault_injecting_storage.h"

namespace zelk::testing {

class GatedStorage final : public RawStorage {
 public:
  explicit GatedStorage(std::shared_ptr<MemoryFile> file) : inner_(std::move(file)) {}
  std::string debug_text() const override { return "GatedStorage"; }
  IoResult<std::uint64_t> byte_length() const override { return inner_.byte_length(); }
  IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const override {
    return inner_.read_at(offset, length);
  }
  IoResult<void> resize(std::uint64_t length) override;
  IoResult<void> sync(bool eventual) override;
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;

  void set_open(bool open);
  // Whether a sync waits at the closed gate now.
  bool in_sync();
  void wait_for_sync();
  std::atomic<std::uint64_t> writes{0};

 private:
  MemoryStorage inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool in_sync_ = false;
};

}  // namespace zelk::testing
