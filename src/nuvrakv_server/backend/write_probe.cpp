/*
 * Opens the file, reads up to 512 bytes from its start, writes the same bytes back to the same
 * place and syncs. The first step to fail ends the probe with that step's errno.
 */
#include "src/nuvrakv_server/backend/write_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "common/unique_fd.h"

namespace nuvrakv::backend {
namespace {

// Must run right after the failed call, before another call can change errno.
std::unexpected<zelk::StorageFailure> last_error() {
  return std::unexpected(zelk::StorageFailure::io(zelk::IoError::from_errno(errno)));
}

}  // namespace

std::expected<void, zelk::StorageFailure> probe_writable(const std::filesystem::path& path) {
  common::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.is_open()) return last_error();
  std::array<char, 512> head{};
  const ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
  if (n < 0) return last_error();
  // An empty file gives n == 0: nothing is written and only the open and the sync are tested.
  if (n > 0) {
    const ssize_t put = ::pwrite(fd.get(), head.data(), static_cast<size_t>(n), 0);
    if (put < 0) return last_error();
    // A short write sets no errno: it is the disk's failure all the same.
    if (put != n) {
      errno = EIO;
      return last_error();
    }
  }
  if (::fdatasync(fd.get()) != 0) return last_error();
  return {};
}

}  // namespace nuvrakv::backend
