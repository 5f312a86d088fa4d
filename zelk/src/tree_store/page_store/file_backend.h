#pragma once

// RawStorage over an open file with positioned system calls.

#include <memory>
#include <string>

#include "zelk/src/tree_store/page_store/raw_storage.h"
#include "zelk/src/zelk.h"

namespace zelk {

// Invariant: while a FileBackend exists it holds an exclusive flock on its
// file, so one database file is open in at most one place.
class FileBackend final : public RawStorage {
 public:
  // Takes ownership of `fd` (opened for reading and writing); closes it on
  // failure. A lock held elsewhere is DatabaseOpenFailure::AlreadyOpen.
  static std::expected<std::unique_ptr<FileBackend>, DatabaseOpenFailure> make(int fd);
  // Opens (or creates, with mode 0600, as `mode` allows) and locks the file
  // at `path`; a symbolic link there is refused, never followed.
  static std::expected<std::unique_ptr<FileBackend>, DatabaseOpenFailure> open_path(
      const std::string& path, OpenMode mode = OpenMode::OpenOrCreate);
  ~FileBackend() override;
  FileBackend(const FileBackend&) = delete;
  FileBackend& operator=(const FileBackend&) = delete;

  std::string debug_text() const override;
  IoResult<std::uint64_t> byte_length() const override;
  IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const override;
  IoResult<void> resize(std::uint64_t length) override;
  IoResult<void> sync(bool eventual) override;
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override;
  IoResult<void> read_into(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  // Reads only the data of a big range; its holes stay as the zeros of `out`.
  IoResult<void> read_into_zeroed(std::uint64_t offset, std::span<std::uint8_t> out) const override;
  IoResult<void> write_gathered(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) override;

 private:
  explicit FileBackend(int fd) : fd_(fd) {}
  IoResult<void> write_vectors(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts);
  // Zeros that lie inside the file, as a hole where the file system can make one.
  IoResult<void> write_zeros(std::uint64_t offset, std::span<const std::uint8_t> zeros);
  int fd_;
};

}  // namespace zelk
