#pragma once

// A RawStorage that forwards to one shared storage, so that the open path can
// build a page store, drop it and build another over the same locked file.

#include <memory>

#include "zelk/src/tree_store/page_store/raw_storage.h"

namespace zelk {

class SharedStorage final : public RawStorage {
 public:
  explicit SharedStorage(std::shared_ptr<RawStorage> inner) : inner_(std::move(inner)) {}
  std::string debug_text() const override { return inner_->debug_text(); }
  IoResult<std::uint64_t> byte_length() const override { return inner_->byte_length(); }
  IoResult<std::vector<std::uint8_t>> read_at(std::uint64_t offset, std::size_t length) const override {
    return inner_->read_at(offset, length);
  }
  IoResult<void> resize(std::uint64_t length) override { return inner_->resize(length); }
  IoResult<void> sync(bool eventual) override { return inner_->sync(eventual); }
  IoResult<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    return inner_->write_at(offset, data);
  }
  IoResult<void> read_into(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return inner_->read_into(offset, out);
  }
  IoResult<void> read_into_zeroed(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    return inner_->read_into_zeroed(offset, out);
  }
  IoResult<void> write_gathered(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> parts) override {
    return inner_->write_gathered(offset, parts);
  }

 private:
  std::shared_ptr<RawStorage> inner_;
};

}  // namespace zelk
