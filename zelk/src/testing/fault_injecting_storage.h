#pragma once

// Test storage: an in-memory file whose bytes outlive the store that used
// it, and a wrapper that fails chosen calls (the Nth write, sync, resize, ...)
// so tests can walk the engine's failure paths without a real disk.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "zelk/src/tree_store/page_store/raw_storage.h"

namespace zelk::testing {

// The bytes of an in-memory file. `durable` is the image at the last sync:
// what a power loss would leave.
struct MemoryFile {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> durable;
  std::uint64_t syncs = 0;

  std::vector<std::uint8_t> snapshot();
};

class MemoryStorage final : public RawStorage {
 public:
  explicit MemoryStorage(std::shared_ptr<MemoryFile> file = std::make_shared<MemoryFile>()) : file_(std::move(file)) {}
  const std::shared_ptr<MemoryFile>& file() const { return file_; }

  std::string debug_text() const override { return "MemoryStorage"; }
  IoResult<std::uint64_t> byte_length() const override;
  IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const override;
  IoResult<void> resize(std::uint64_t length) override;
  IoResult<void> sync(bool eventual) override;
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  std::shared_ptr<MemoryFile> file_;
};

enum class StorageOp : std::uint8_t { Length, Read, Resize, Sync, Write };
inline constexpr std::size_t kStorageOps = 5;

// Which calls fail. Shared with the test, which may re-arm it while the
// storage is in use. Calls are counted per operation from 1.
class FaultPlan {
 public:
  // The nth call of `op` from now fails; with `and_after`, every later one too.
  void fail_nth(StorageOp op, std::uint64_t n, bool and_after = false);
  void clear();
  std::uint64_t calls(StorageOp op);
  // Counts the call and answers whether it fails.
  bool should_fail(StorageOp op);
  int error_code = 5;  // EIO

 private:
  std::mutex mutex_;
  std::array<std::uint64_t, kStorageOps> calls_{};
  std::array<std::optional<std::uint64_t>, kStorageOps> fail_at_{};
  std::array<bool, kStorageOps> and_after_{};
};

class FaultInjectingStorage final : public RawStorage {
 public:
  FaultInjectingStorage(std::unique_ptr<RawStorage> inner, std::shared_ptr<FaultPlan> plan)
      : inner_(std::move(inner)), plan_(std::move(plan)) {}

  std::string debug_text() const override { return "FaultInjectingStorage(" + inner_->debug_text() + ")"; }
  IoResult<std::uint64_t> byte_length() const override;
  IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const override;
  IoResult<void> resize(std::uint64_t length) override;
  IoResult<void> sync(bool eventual) override;
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;

 private:
  std::unique_ptr<RawStorage> inner_;
  std::shared_ptr<FaultPlan> plan_;
};

}  // namespace zelk::testing
