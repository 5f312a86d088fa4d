#include "zelk/src/tree_store/page_store/file_backend.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace zelk {

std::expected<std::unique_ptr<FileBackend>, DatabaseOpenFailure> FileBackend::make(int fd) {
  // flock locks the open file description, so a second open of the same path
  // in this process is refused as well.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return std::unexpected(DatabaseOpenFailure::AlreadyOpen{});
    return std::unexpected(StorageFailure::io(IoError::from_errno(err)));
  }
  return std::unique_ptr<FileBackend>(new FileBackend(fd));
}

namespace {

int open_retrying(const char* path, int flags) {
  int fd;
  do {
    fd = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool is_symbolic_link(const char* path) {
  struct stat st {};
  return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode);
}

// The failure of an open that met `err`; a link at the path says so, since
// "File exists" or "Too many levels of symbolic links" would not.
DatabaseOpenFailure open_failure(const std::string& path, int err) {
  if ((err == ELOOP || err == EEXIST) && is_symbolic_link(path.c_str())) {
    return StorageFailure::io(IoError{err, path + " is a symbolic link, which is not followed"});
  }
  return StorageFailure::io(IoError::from_errno(err));
}

// An exclusive create after a plain open found nothing: should a file (or
// a link) appear between the two, the create fails instead of taking it.
// A file removed between the two is looked for again, a bounded few times.
int open_or_create(const char* path) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = open_retrying(path, O_RDWR);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = open_retrying(path, O_RDWR | O_CREAT | O_EXCL);
    if (fd >= 0 || errno != EEXIST || is_symbolic_link(path)) return fd;
  }
  return -1;
}

}  // namespace

std::expected<std::unique_ptr<FileBackend>, DatabaseOpenFailure> FileBackend::open_path(const std::string& path,
                                                                                        OpenMode mode) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(StorageFailure::io(IoError::invalid_input("file name contained an unexpected NUL byte")));
  }
  int fd = -1;
  switch (mode) {
    case OpenMode::OpenOrCreate: fd = open_or_create(path.c_str()); break;
    case OpenMode::CreateNew: fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL); break;
    case OpenMode::OpenExisting: fd = open_retrying(path.c_str(), O_RDWR); break;
  }
  if (fd < 0) return std::unexpected(open_failure(path, errno));
  return make(fd);
}

FileBackend::~FileBackend() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

std::string FileBackend::debug_text() const {
  char target[PATH_MAX] = {};
  std::string link = "/proc/self/fd/" + std::to_string(fd_);
  ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
  std::string path = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string("?");
  return "FileBackend { file: File { fd: " + std::to_string(fd_) + ", path: \"" + path + "\" } }";
}

IoResult<std::uint64_t> FileBackend::byte_length() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

IoResult<std::vector<std::uint8_t>> FileBackend::read_at(std::uint64_t offset, std::size_t length) const {
  std::vector<std::uint8_t> buffer(length);
  RETURN_IF_ERROR(read_into(offset, buffer));
  return buffer;
}

IoResult<void> FileBackend::read_into(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::unexpected_eof());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

IoResult<void> FileBackend::resize(std::uint64_t length) {
  if (length > static_cast<std::uint64_t>(LLONG_MAX)) {
    return std::unexpected(IoError::invalid_input("cannot set a file length beyond the largest file offset"));
  }
  while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoResult<void> FileBackend::sync(bool) {
  while (::fdatasync(fd_) != 0) {
    if (errno != EINTR) return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

IoResult<void> FileBackend::write_at(std::uint64_t offset, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t chunk = std::min<std::size_t>(data.size() - done, static_cast<std::size_t>(SSIZE_MAX));
    ssize_t n = ::pwrite(fd_, data.data() + done, chunk, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) return std::unexpected(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

namespace {

// A big page is mostly the unused tail of its allocation when it holds one
// value; the zero blocks that end such a part become a hole instead of being
// written, so the file reads the same and the tail takes no disk space.
constexpr std::size_t kHoleBlock = 4096;
constexpr std::size_t kSparsePart = 1 << 20;
constexpr std::size_t kMinHole = 64 << 10;

bool is_zero_block(const std::uint8_t* block) {
  static constexpr std::uint8_t zeros[kHoleBlock] = {};
  return std::memcmp(block, zeros, kHoleBlock) == 0;
}

// The whole zero blocks at the end of `part` when they make a hole worth
// its system call; 0 otherwise.
std::size_t zero_tail(std::span<const std::uint8_t> part) {
  if (part.size() < kSparsePart) return 0;
  std::size_t end = part.size() - part.size() % kHoleBlock;
  if (end != part.size() && std::any_of(part.begin() + static_cast<std::ptrdiff_t>(end), part.end(),
                                        [](std::uint8_t b) { return b != 0; })) {
    return 0;
  }
  while (end >= kHoleBlock && is_zero_block(part.data() + end - kHoleBlock)) end -= kHoleBlock;
  const std::size_t tail = part.size() - end;
  return tail >= kMinHole ? tail : 0;
}

}  // namespace

// A big page read back after a restart: the hole of its tail is neither
// read nor made resident.
IoResult<void> FileBackend::read_into_zeroed(std::uint64_t offset, std::span<std::uint8_t> out) const {
  if (out.size() < kSparsePart) return read_into(offset, out);
  ASSIGN_OR_RETURN(const std::uint64_t length, byte_length());
  const std::uint64_t end = offset + out.size();
  if (end > length) return read_into(offset, out);  // fails as a short read
  for (std::uint64_t at = offset; at < end;) {
    const off_t data = ::lseek(fd_, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return {};  // holes to the end
    if (data < 0) return read_into(at, out.subspan(at - offset));
    if (static_cast<std::uint64_t>(data) >= end) return {};
    const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
    const std::uint64_t stop = hole < 0 ? end : std::min(static_cast<std::uint64_t>(hole), end);
    const std::uint64_t from = static_cast<std::uint64_t>(data);
    RETURN_IF_ERROR(read_into(from, out.subspan(from - offset, stop - from)));
    at = stop;
  }
  return {};
}

IoResult<void> FileBackend::write_gathered(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<std::span<const std::uint8_t>> run;
  std::uint64_t run_bytes = 0;
  for (const auto part : parts) {
    const std::size_t hole = zero_tail(part);
    run.push_back(part.first(part.size() - hole));
    run_bytes += part.size() - hole;
    if (hole == 0) continue;
    RETURN_IF_ERROR(write_vectors(offset, run));
    offset += run_bytes;
    run.clear();
    run_bytes = 0;
    RETURN_IF_ERROR(write_zeros(offset, part.last(hole)));
    offset += hole;
  }
  return write_vectors(offset, run);
}

IoResult<void> FileBackend::write_zeros(std::uint64_t offset, std::span<const std::uint8_t> zeros) {
  const std::span<const std::uint8_t> parts[] = {zeros};
  // Past the end a hole would not make the file longer, as a write does.
  ASSIGN_OR_RETURN(const std::uint64_t length, byte_length());
  if (offset + zeros.size() > length) return write_vectors(offset, parts);
  while (::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                     static_cast<off_t>(zeros.size())) != 0) {
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) return write_vectors(offset, parts);
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

// pwritev in batches of at most IOV_MAX parts; a short write resumes inside
// the part where it stopped.
IoResult<void> FileBackend::write_vectors(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) {
  std::vector<iovec> vectors;
  vectors.reserve(std::min<std::size_t>(parts.size(), IOV_MAX));
  std::size_t next = 0;
  while (next < parts.size()) {
    vectors.clear();
    for (; next < parts.size() && vectors.size() < IOV_MAX; ++next) {
      if (parts[next].empty()) continue;
      vectors.push_back(iovec{const_cast<std::uint8_t*>(parts[next].data()), parts[next].size()});
    }
    std::size_t first = 0;
    while (first < vectors.size()) {
      const int count = static_cast<int>(vectors.size() - first);
      ssize_t n = ::pwritev(fd_, vectors.data() + first, count, static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError::from_errno(errno));
      }
      if (n == 0) return std::unexpected(IoError::write_zero());
      offset += static_cast<std::uint64_t>(n);
      auto left = static_cast<std::size_t>(n);
      while (first < vectors.size() && left >= vectors[first].iov_len) left -= vectors[first++].iov_len;
      if (left != 0) {
        vectors[first].iov_base = static_cast<std::uint8_t*>(vectors[first].iov_base) + left;
        vectors[first].iov_len -= left;
      }
    }
  }
  return {};
}

}  // namespace zelk
