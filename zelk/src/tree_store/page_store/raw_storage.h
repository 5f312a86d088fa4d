#pragma once

// The storage interface under the cached page file: a flat byte array that
// can be read, written, measured, resized and made durable.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "zelk/src/error.h"

namespace zelk {

template <class T>
using IoResult = std::expected<T, IoError>;

class RawStorage {
 public:
  virtual ~RawStorage() = default;
  virtual std::string debug_text() const = 0;
  virtual IoResult<std::uint64_t> byte_length() const = 0;
  // Exactly `length` bytes or an error; never partial data.
  virtual IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const = 0;
  virtual IoResult<void> resize(std::uint64_t length) = 0;
  virtual IoResult<void> sync(bool eventual) = 0;
  virtual IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;

  // Exactly out.size() bytes into `out`. The default copies from read_at.
  virtual IoResult<void> read_into(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The same into an `out` that holds zeros already, so that ranges the
  // storage knows to read as zeros may be left as they are. The default is
  // read_into.
  virtual IoResult<void> read_into_zeroed(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The parts back to back from `offset`, as one write where the storage
  // can; the default writes them one by one with write_at. A failure may
  // leave any prefix of them written.
  virtual IoResult<void> write_gathered(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts);
};

}  // namespace zelk
