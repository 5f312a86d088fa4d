#pragma once

// The 320-byte file header with its two 128-byte commit slots.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zelk/src/error.h"
#include "zelk/src/tree_store/page_store/base.h"
#include "zelk/src/tree_store/page_store/layout.h"

namespace zelk {

inline constexpr std::uint8_t FILE_FORMAT_VERSION2 = 2;
inline constexpr std::uint8_t FILE_FORMAT_VERSION3 = 3;
inline constexpr std::array<std::uint8_t, 9> kFileMagic = {'z', 'e', 'l', 'k', 0x1A, 0x0A, 0xA9, 0x0D, 0x0A};

// One committed state of the database.
struct CommitSlot {
  static constexpr std::size_t kSize = 128;

  std::uint8_t version = FILE_FORMAT_VERSION2;
  std::optional<TreeRoot> user_root;
  std::optional<TreeRoot> system_root;
  std::optional<TreeRoot> freed_root;
  TransactionId transaction_id = 0;
  bool checksum_mismatch = false;  // only for slots read from a file

  std::array<std::uint8_t, kSize> to_bytes() const;
  static std::expected<CommitSlot, DatabaseOpenFailure> from_bytes(std::span<const std::uint8_t, kSize> bytes);
};

struct RepairInfo {
  bool invalid_magic_number = false;
  bool primary_corrupted = false;
  bool secondary_corrupted = false;
};

// The header in memory; the page store keeps one under its state lock.
struct DatabaseHeader {
  static constexpr std::size_t kSize = 320;

  std::array<CommitSlot, 2> slots;
  std::uint8_t primary_slot = 0;
  bool recovery_required = false;
  bool two_phase_commit = false;
  std::uint32_t page_size = 0;
  std::uint32_t region_header_pages = 0;
  std::uint32_t region_max_data_pages = 0;
  std::uint32_t full_region_count = 0;
  std::uint32_t trailing_region_pages = 0;
  PageId region_tracker;
  RepairInfo repair_info;

  std::array<std::uint8_t, kSize> to_bytes(bool with_magic) const;
  static std::expected<DatabaseHeader, DatabaseOpenFailure> from_bytes(std::span<const std::uint8_t> bytes);

  // Corruption errors for a header whose numbers cannot describe a file of
  // `file_len` bytes with `page_size`-byte pages: checked before layout() is
  // used on a header read from a file.
  StorageResult<void> validate(std::uint64_t file_len, std::uint32_t expected_page_size) const;
  DatabaseLayout layout() const;
  void set_layout(const DatabaseLayout& layout);
  StorageResult<void> choose_repair_slot(bool primary_corrupted, bool secondary_corrupted);

  CommitSlot& primary() { return slots[primary_slot]; }
  const CommitSlot& primary() const { return slots[primary_slot]; }
  CommitSlot& secondary() { return slots[1 - primary_slot]; }
  const CommitSlot& secondary() const { return slots[1 - primary_slot]; }
};

}  // namespace zelk
