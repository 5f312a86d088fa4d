#pragma once

// Test storage that models a machine losing power: writes and resizes since
// the last sync are held apart from the "disk" image, and a power loss
// decides for each of them, from a seeded generator, whether it reached the
// disk whole, not at all, or torn (a prefix ending at a 512-byte boundary).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "zelk/src/tree_store/page_store/raw_storage.h"

namespace zelk::testing {

inline constexpr std::uint64_t kSectorBytes = 512;

// What happened to the storage calls that were not yet synced.
struct PowerLossReport {
  std::uint64_t kept = 0;
  std::uint64_t dropped = 0;
  std::uint64_t torn = 0;
};

// Invariant: `current` is `disk` with every pending operation applied in
// order; after the power is lost every call fails with EIO and the file is
// no longer changed.
class PowerLossFile {
 public:
  explicit PowerLossFile(std::vector<std::uint8_t> disk = {});

  // The power goes at the `n`th write or sync from now (counted together,
  // from 1), before that call takes effect; a write in flight is then
  // pending like the others. Without a call the power never goes by itself.
  void lose_power_at(std::uint64_t n);
  // Loses the power now (when not already lost) and returns the image left
  // on the disk. Every pending operation's fate comes from `rng`.
  const std::vector<std::uint8_t>& lose_power(std::mt19937_64& rng, PowerLossReport* report = nullptr);
  bool power_lost();
  // The bytes a reader sees now, synced or not.
  std::vector<std::uint8_t> contents();
  // Writes and syncs seen so far.
  std::uint64_t events();

  IoResult<std::uint64_t> byte_length();
  IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length);
  IoResult<void> resize(std::uint64_t length);
  IoResult<void> sync();
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data);

 private:
  struct Pending {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    std::optional<std::uint64_t> resize_to;  // a resize, not a write
  };
  // Counts a write or sync; true when the power goes with it.
  bool power_goes_now();  // mutex held
  static void apply(std::vector<std::uint8_t>& image, const Pending& op, std::size_t length);

  std::mutex mutex_;
  std::vector<std::uint8_t> disk_;
  std::vector<std::uint8_t> current_;
  std::vector<Pending> pending_;
  std::uint64_t events_ = 0;
  std::optional<std::uint64_t> lose_at_;
  bool tripped_ = false;  // the chosen call came; the image is not yet decided
  std::optional<std::vector<std::uint8_t>> lost_image_;
};

class PowerLossStorage final : public RawStorage {
 public:
  explicit PowerLossStorage(std::shared_ptr<PowerLossFile> file) : file_(std::move(file)) {}
  const std::shared_ptr<PowerLossFile>& file() const { return file_; }

  std::string debug_text() const override { return "PowerLossStorage"; }
  IoResult<std::uint64_t> byte_length() const override { return file_->byte_length(); }
  IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const override {
    return file_->read_at(offset, length);
  }
  IoResult<void> resize(std::uint64_t length) override { return file_->resize(length); }
  IoResult<void> sync(bool) override { return file_->sync(); }
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return file_->write_at(offset, data);
  }

 private:
  std::shared_ptr<PowerLossFile> file_;
};

}  // namespace zelk::testing
