/*
 * Turns a path or a locked storage into a ready DatabaseCore. The file is first given an image if
 * it has none, then its header is checked and, if needed, repaired, and only then is a page store
 * built over it with loaded or fresh allocators. After that the allocation state is brought up to
 * date, the file is marked as needing recovery while open, and the savepoints are registered. Each
 * step trusts what the one before has checked, so the order matters.
 */
#include <algorithm>
#include <cstring>

#include "zelk/src/database_core.h"
#include "zelk/src/database_file_image.h"
#include "zelk/src/repair.h"
#include "zelk/src/savepoint_restore.h"
#include "zelk/src/shared_storage.h"
#include "zelk/src/tree_store/page_store/file_backend.h"

namespace zelk {

namespace {

StorageFailure refused(const std::string& why) { return StorageFailure::corrupted(why); }

// Creates the file's first image when it is empty or when an interrupted
// create left it (unless repair is refused: a file that was opened to be
// checked is not rewritten); refuses any other file without the magic,
// untouched.
std::expected<void, DatabaseOpenFailure> prepare_file(CachedPageFile& file, bool repair) {
  ASSIGN_OR_RETURN(std::uint64_t len, file.raw_file_len());
  if (len == 0 && !repair) return std::unexpected(DatabaseOpenFailure::RepairRefused{});
  if (len == 0) return create_database_image(file);
  // Reads no more than the file holds, so a file shorter than a header can still be judged.
  ASSIGN_OR_RETURN(const std::vector<std::uint8_t> first,
                   file.read_direct(0, std::min<std::uint64_t>(len, DatabaseHeader::kSize)));
  if (first.size() >= kFileMagic.size() && std::equal(kFileMagic.begin(), kFileMagic.end(), first.begin())) return {};
  // Comes before the repair check, so a file of another kind is reported as invalid data even when
  // repair is refused.
  if (!is_unfinished_create(first, len)) return std::unexpected(StorageFailure::io(IoError::invalid_data()));
  if (!repair) return std::unexpected(DatabaseOpenFailure::RepairRefused{});
  // Cutting the file to nothing drops the leftovers, so the create starts as it would on a new
  // file.
  RETURN_IF_ERROR(file.resize(0));
  return create_database_image(file);
}

// Reads and checks the header; on a file that needs repair, rebuilds the
// layout from the file length and chooses the commit slot to repair from.
std::expected<std::pair<DatabaseHeader, bool>, DatabaseOpenFailure> read_checked_header(CachedPageFile& file,
                                                                                       bool repair) {
  ASSIGN_OR_RETURN(auto bytes, file.read_direct(0, DatabaseHeader::kSize));
  ASSIGN_OR_RETURN(DatabaseHeader header, DatabaseHeader::from_bytes(bytes));
  ASSIGN_OR_RETURN(std::uint64_t file_len, file.raw_file_len());
  // The layout computations below use the header's numbers, so damaged ones such as a region
  // capacity of 0 must be refused first.
  RETURN_IF_ERROR(header.validate(file_len, kPageSize));
  // A length that differs from the stored layout calls for repair even if the recovery flag is
  // clear.
  const bool needs_repair = header.recovery_required || header.layout().len() != file_len;
  if (needs_repair && !repair) return std::unexpected(DatabaseOpenFailure::RepairRefused{});
  if (needs_repair) {
    header.set_layout(DatabaseLayout::recalculate(file_len, header.region_header_pages, header.region_max_data_pages,
                                                  header.page_size));
    RETURN_IF_ERROR(header.choose_repair_slot(header.repair_info.primary_corrupted, header.repair_info.secondary_corrupted));
    // The chosen slot and new layout are flushed before anything else relies on them.
    RETURN_IF_ERROR(write_header_image(file, header, true));
    RETURN_IF_ERROR(file.flush(false));
  }
  // Without repair the lengths already agree; this catches a recalculated layout that does not
  // account for the whole file.
  if (header.layout().len() != file_len) return std::unexpected(refused("File length does not match its layout"));
  return std::pair{std::move(header), needs_repair};
}

}  // namespace

std::expected<std::unique_ptr<DatabaseCore>, DatabaseOpenFailure> open_database_file(const std::string& path,
                                                                                   OpenOptions options) {
  // System calls take a path as ending at its first NUL, so "a\0b" would name the file "a".
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(
        StorageFailure::io(IoError::invalid_input("file name contained an unexpected NUL byte")));
  }
  ASSIGN_OR_RETURN(std::shared_ptr<RawStorage> storage, FileBackend::open_path(path, options.mode));
  return open_database_storage(std::move(storage), options.repair);
}

std::expected<std::unique_ptr<DatabaseCore>, DatabaseOpenFailure> open_database_storage(
    std::shared_ptr<RawStorage> storage, bool repair) {
  // Gives each page store its own cache over the one shared storage, so a rebuild can start afresh
  // without opening the file again.
  auto cached_file = [&storage] {
    return std::make_unique<CachedPageFile>(std::make_unique<SharedStorage>(storage), kPageSize, kReadCacheBytes,
                                            kWriteBufferBytes, CachedPageFile::WriteBudget::BorrowReadRoom);
  };
  auto file = cached_file();
  RETURN_IF_ERROR(prepare_file(*file, repair));
  ASSIGN_OR_RETURN(auto checked, read_checked_header(*file, repair));
  auto& [header, needs_repair] = checked;

  // Read after the repair slot was chosen, and before the header is moved into the store.
  const std::uint8_t version = header.primary().version;
  Allocators allocators;
  // A file that needs repair gets its state rebuilt or loaded from the saved
  // rows below; region headers beyond its stored layout were never written.
  if (version == FILE_FORMAT_VERSION3 || needs_repair) {
    allocators = Allocators::make(header.layout());
  } else {
    ASSIGN_OR_RETURN(allocators, read_region_headers(header, *file));
  }
  auto store = std::make_shared<PageStore>(
      PageStore::Settings{std::move(file), std::move(header), std::move(allocators), needs_repair, version});
  if (needs_repair || version == FILE_FORMAT_VERSION3) {
    // Captures locals by reference, so it must not be kept beyond this function.
    StoreFactory rebuild = [&](const DatabaseHeader& h) {
      return std::make_shared<PageStore>(
          PageStore::Settings{cached_file(), h, Allocators::make(h.layout()), true, version});
    };
    RETURN_IF_ERROR(bring_allocation_state_up_to_date(store, rebuild));
  }
  // A process that dies from here on leaves the flag in the file, and the next open then repairs
  // it.
  if (!store->header_copy().recovery_required) RETURN_IF_ERROR(store->set_recovery_required());

  ASSIGN_OR_RETURN(TransactionId last_committed, store->last_committed_txn_id());
  auto core = std::make_unique<DatabaseCore>(store, std::make_shared<TxnTracker>(last_committed, store->user_root()));
  // Leaves the core as the holder. If restoring the savepoints fails, the core's close can then
  // find a use count of 1 and close the store itself.
  store.reset();
  RETURN_IF_ERROR(restore_savepoints(*core));
  return core;
}

}  // namespace zelk
