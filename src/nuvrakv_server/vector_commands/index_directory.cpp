#include "src/nuvrakv_server/vector_commands/index_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace nuvrakv {
namespace {

// Owns a descriptor of a directory.
class Directory {
 public:
  explicit Directory(int fd) : fd_(fd) {}
  ~Directory() {
    if (fd_ >= 0) ::close(fd_);
  }
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_;
};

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
  Directory dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.is_open()) return failure_unless_gone(errno);
  if (auto emptied = remove_children(dir.fd()); !emptied) return emptied;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0) return failure_unless_gone(errno);
  return {};
}

}  // namespace

bool is_plain_index_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<void, int> create_index_directory(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(error.value());
  return {};
}

std::expected<void, int> remove_index_directory(const std::filesystem::path& parent, std::string_view name) {
  Directory dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.is_open()) return failure_unless_gone(errno);
  return remove_entry_at(dir.fd(), std::string(name).c_str());
}

}  // namespace nuvrakv
