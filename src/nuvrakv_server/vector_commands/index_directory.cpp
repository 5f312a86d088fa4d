#include "src/nuvrakv_server/vector_commands/index_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "common/unique_fd.h"

namespace nuvrakv {
namespace {

using common::UniqueFd;

std::expected<void, int> failure_unless_gone(int error) {
  if (error == ENOENT) return {};
  return std::unexpected(error);
}

std::expected<void, int> remove_entry_at(int parent, const char* name);

// Empties the directory open as `fd`.
std::expected<void, int> remove_children(int fd) {
  // fdopendir takes over a descriptor of its own, so the caller's stays valid.
  const int walk_fd = ::dup(fd);
  if (walk_fd < 0) return std::unexpected(errno);
  DIR* walk = ::fdopendir(walk_fd);
  if (!walk) {
    const int error = errno;
    ::close(walk_fd);
    return std::unexpected(error);
  }
  std::expected<void, int> result;
  errno = 0;
  while (const dirent* entry = ::readdir(walk)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      result = remove_entry_at(fd, entry->d_name);
      if (!result) break;
    }
    errno = 0;
  }
  if (result && errno != 0) result = std::unexpected(errno);
  ::closedir(walk);
  return result;
}

// Removes `name` inside `parent`: a directory with its contents, anything
// else (a symbolic link included) as the entry itself.
std::expected<void, int> remove_entry_at(int parent, const char* name) {
  struct stat st {};
  if (::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return failure_unless_gone(errno);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, name, 0) != 0) return failure_unless_gone(errno);
    return {};
  }
  // O_NOFOLLOW: should the entry have become a link since fstatat, this
  // open fails instead of entering the link's target.
  UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) return failure_unless_gone(errno);
  if (auto emptied = remove_children(dir.get()); !emptied) return emptied;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return failure_unless_gone(errno);
  return {};
}

constexpr const char* kVectorsDirectory = "vectors";

std::string database_directory(std::uint64_t db) { return "db" + std::to_string(db); }

// Opens the directory `name` in `parent` without following a link (a link
// there is ELOOP, dangling or not), first making it with mode 0700 when
// `create` says so and it is missing.
std::expected<UniqueFd, int> open_below(const UniqueFd& parent, const std::string& name, bool create) {
  if (create && ::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  UniqueFd dir(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.is_open()) return dir;
  // A link fails as "not a directory"; say what it is.
  const int error = errno;
  struct stat st {};
  if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(ELOOP);
  }
  return std::unexpected(error);
}

// The directory of database `db`'s indexes below the data directory.
std::expected<UniqueFd, int> open_vectors_directory(const std::filesystem::path& data_dir, std::uint64_t db,
                                                    bool create) {
  UniqueFd base(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base.is_open()) return std::unexpected(errno);
  auto database = open_below(base, database_directory(db), create);
  if (!database) return database;
  return open_below(*database, kVectorsDirectory, create);
}

}  // namespace

bool is_plain_index_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::filesystem::path index_directory_path(const std::filesystem::path& data_dir, std::uint64_t db,
                                           std::string_view name) {
  return data_dir / database_directory(db) / kVectorsDirectory / name;
}

std::expected<void, int> create_index_directory(const std::filesystem::path& data_dir, std::uint64_t db,
                                                std::string_view name) {
  auto opened = open_vectors_directory(data_dir, db, true);
  if (!opened) return std::unexpected(opened.error());
  auto made = open_below(*opened, std::string(name), true);
  if (!made) return std::unexpected(made.error());
  return {};
}

std::expected<void, int> remove_index_directory(const std::filesystem::path& data_dir, std::uint64_t db,
                                                std::string_view name) {
  auto opened = open_vectors_directory(data_dir, db, false);
  if (!opened) return failure_unless_gone(opened.error());
  return remove_entry_at(opened->get(), std::string(name).c_str());
}

}  // namespace nuvrakv
