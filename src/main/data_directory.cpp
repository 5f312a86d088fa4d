/*
 * Checks the data directory's mode and clears up the files that a broken-off compaction left in
 * it. settle_compaction_leftovers lists the candidates by name, claims each one with a lock, and
 * then deletes a copy or hands a backup to settle_backup, which compares it with the database file
 * and removes or restores it. File operations go through one open directory descriptor, except
 * that the database check opens its file by path. A leftover that cannot be settled is logged and
 * kept, and the walk goes on with the next.
 */
#include "src/main/data_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "src/nuvrakv_server/backend/backend.h"
#include "src/nuvrakv_server/server/database_registry.h"
#include "src/nuvrakv_server/logging/logging.h"
#include "zelk/src/zelk.h"

namespace nuvrakv::app {
namespace {

namespace fs = std::filesystem;
using common::UniqueFd;
using logging::kMainTarget;

enum class Leftover { Copy, Backup };

struct LeftoverFile {
  std::string name;
  std::uint64_t db = 0;
  Leftover kind = Leftover::Copy;
};

// Which COMPACT file `name` is, by the names COMPACT itself gives.
std::optional<LeftoverFile> leftover_named(const std::string& name) {
  if (!name.starts_with("db")) return std::nullopt;
  std::uint64_t db = 0;
  const char* digits = name.data() + 2;
  // from_chars reports an error both for a missing number and for one too large for 64 bits, and
  // either way the file is not treated as a leftover.
  const auto [end, ec] = std::from_chars(digits, name.data() + name.size(), db);
  if (ec != std::errc() || end == digits) return std::nullopt;
  // The expected names are rebuilt from the parsed number and compared whole, so a file that
  // merely starts like a leftover, with other text after the digits, is not matched. The empty
  // directory keeps the path comparable with a bare entry name.
  const fs::path database = server::database_path({}, db);
  if (compaction_copy_path(database) == name) return LeftoverFile{name, db, Leftover::Copy};
  if (compaction_backup_path(database) == name) return LeftoverFile{name, db, Leftover::Backup};
  return std::nullopt;
}

// The list is complete before anything is removed or renamed, because readdir does not promise
// what it returns for entries that change during a walk. If the directory cannot be walked the
// list is empty and nothing is touched.
std::vector<LeftoverFile> list_leftovers(int dir) {
  std::vector<LeftoverFile> found;
  // closedir also closes the descriptor the stream was made from, so the walk gets a duplicate and
  // the caller's dir stays usable.
  const int walk_fd = ::dup(dir);
  DIR* walk = walk_fd < 0 ? nullptr : ::fdopendir(walk_fd);
  if (!walk) {
    // When fdopendir fails it has not taken over the descriptor, so it is still ours to close.
    if (walk_fd >= 0) ::close(walk_fd);
    return found;
  }
  while (const dirent* entry = ::readdir(walk)) {
    if (auto leftover = leftover_named(entry->d_name)) found.push_back(std::move(*leftover));
  }
  ::closedir(walk);
  return found;
}

// Opens `name` in `dir` when it is a regular file that no process holds
// open as a database (the engine's lock), and keeps that lock; otherwise
// says why it is left alone.
std::optional<UniqueFd> claim(int dir, const std::string& name, const fs::path& shown) {
  struct stat st {};
  // This look beforehand only serves to give a link its own message. O_NOFOLLOW below is what
  // refuses one, even if it appears between the two calls.
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    logging::warn(kMainTarget, "Left {:?} alone: it is a symbolic link, which is not followed", shown.string());
    return std::nullopt;
  }
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked on
  // the open descriptor, so it belongs to the very file that gets locked.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.is_open() || ::fstat(fd.get(), &st) != 0) {
    logging::warn(kMainTarget, "Left {:?} alone: {}", shown.string(), std::strerror(errno));
    return std::nullopt;
  }
  if (!S_ISREG(st.st_mode)) {
    logging::warn(kMainTarget, "Left {:?} alone: it is not a regular file", shown.string());
    return std::nullopt;
  }
  // The lock lasts as long as the returned descriptor, so the caller must hold on to it until the
  // file is settled.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    logging::warn(kMainTarget, "Left {:?} alone: it is in use", shown.string());
    return std::nullopt;
  }
  return fd;
}

// Whether a database file is sound as it stands, and if not why: it needs
// repair, fails the verify walk, or cannot be opened.
struct FileCheck {
  bool sound = false;
  bool in_use = false;
  std::string why{};
};

FileCheck check_database_file(const fs::path& path) {
  // With repair off, a file that needs repair fails to open and is reported as unsound, instead of
  // being changed by the check.
  auto db = zelk::DatabaseHandle::open(path.string(), {.mode = zelk::OpenMode::OpenExisting, .repair = false});
  if (!db) {
    return {.in_use = db.error().is<zelk::DatabaseOpenFailure::AlreadyOpen>(), .why = db.error().text()};
  }
  const auto verified = db->verify();
  // Close comes before the results are looked at, so the handle is closed whatever verify found. A
  // failed close also counts as unsound.
  const auto closed = db->close();
  if (!verified) return {.why = verified.error().text()};
  if (!*verified) return {.why = "its trees do not match their checksums"};
  if (!closed) return {.why = closed.error().text()};
  return {.sound = true};
}

bool remove_entry(int dir, const std::string& name, const fs::path& shown) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return true;
  logging::error(kMainTarget, "Could not remove {:?}: {}", shown.string(), std::strerror(errno));
  return false;
}

bool restore_backup(int dir, const LeftoverFile& backup, const fs::path& shown, const fs::path& database,
                    std::string_view why) {
  // The rename puts the backup in place of the database file in one step, so there is no moment
  // without a file of that name. A damaged database file is replaced and not kept.
  if (::renameat(dir, backup.name.c_str(), dir, database.filename().c_str()) != 0) {
    logging::error(kMainTarget, "Could not restore {:?} from {:?}: {}", database.string(), shown.string(),
                   std::strerror(errno));
    return false;
  }
  logging::warn(kMainTarget, "Restored {:?} from {:?}: {}", database.string(), shown.string(), why);
  return true;
}

// The backup is the file as it was before the compaction; the database file
// is either that same file (the copy never took its place) or the copy.
bool settle_backup(int dir, int backup_fd, const LeftoverFile& backup, const fs::path& shown,
                   const fs::path& database) {
  struct stat kept {}, current {};
  if (::fstatat(dir, database.filename().c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
    // Only a file that is truly missing calls for a restore. After any other error its state is
    // unknown, so the backup is kept.
    if (errno == ENOENT) return restore_backup(dir, backup, shown, database, "the database file was missing");
    logging::warn(kMainTarget, "Left {:?} alone: {:?}: {}", shown.string(), database.string(), std::strerror(errno));
    return false;
  }
  if (!S_ISREG(current.st_mode)) {
    logging::warn(kMainTarget, "Left {:?} alone: {:?} is not a regular file", shown.string(), database.string());
    return false;
  }
  // Equal device and inode numbers mean two names for one file. This must be settled before the
  // restore path, since renaming one hard link onto another does nothing and would leave both
  // names.
  if (::fstat(backup_fd, &kept) == 0 && kept.st_dev == current.st_dev && kept.st_ino == current.st_ino) {
    if (!remove_entry(dir, backup.name, shown)) return false;
    logging::info(kMainTarget, "Removed {:?}: it is a second name of {:?}", shown.string(), database.string());
    return true;
  }
  const FileCheck check = check_database_file(database);
  // A database in use also has sound == false, so this test must come first, or a file that
  // another process has open would be replaced by its backup.
  if (check.in_use) {
    logging::warn(kMainTarget, "Left {:?} alone: {:?} is in use", shown.string(), database.string());
    return false;
  }
  if (!check.sound) return restore_backup(dir, backup, shown, database, check.why);
  if (!remove_entry(dir, backup.name, shown)) return false;
  logging::info(kMainTarget, "Removed {:?}: {:?} opens without repair and verifies", shown.string(),
                database.string());
  return true;
}

}  // namespace

void warn_unless_private(const fs::path& data_dir) {
  struct stat st {};
  // A directory that cannot be examined gives no warning here.
  if (::stat(data_dir.c_str(), &st) != 0) return;
  const unsigned mode = st.st_mode & 07777;
  // Any group or other bit is enough: 0750 & 077 is 050 and warns, while 0700 gives 0 and returns.
  if ((mode & 077) == 0) return;
  logging::warn(kMainTarget,
                "Data directory {:?} has mode {:04o}: its group or others can reach the database files; "
                "mode 0700 keeps them private",
                data_dir.string(), mode);
}

void settle_compaction_leftovers(const fs::path& data_dir) {
  UniqueFd dir(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return;
  bool changed = false;
  for (const LeftoverFile& leftover : list_leftovers(dir.get())) {
    const fs::path shown = data_dir / leftover.name;
    // claimed lives until the end of this pass, so the lock is still held while the leftover is
    // removed or renamed.
    auto claimed = claim(dir.get(), leftover.name, shown);
    if (!claimed) continue;
    if (leftover.kind == Leftover::Copy) {
      if (!remove_entry(dir.get(), leftover.name, shown)) continue;
      logging::info(kMainTarget, "Removed {:?}, left by an unfinished compaction", shown.string());
      changed = true;
      continue;
    }
    changed |= settle_backup(dir.get(), claimed->get(), leftover, shown, server::database_path(data_dir, leftover.db));
  }
  // Removals and renames are changes to the directory itself, so one sync of it after the loop
  // makes them all durable.
  if (changed) ::fsync(dir.get());
}

}  // namespace nuvrakv::app
