/*
 * Decodes a stored savepoint from its bytes and lets an ephemeral one deregister itself on
 * destruction. A cursor moves over the input while the decoder checks the remaining length before
 * each read, then requires that nothing is left over. A row that breaks the form yields a
 * corruption error and no savepoint.
 */
#include "zelk/src/savepoint.h"

#include <string>

#include "zelk/src/tree_store/page_store/bytes.h"
#include "zelk/src/tree_store/page_store/header.h"

namespace zelk {

namespace {

// The reads do no bounds checks of their own: call has() first. That also keeps at_ within the
// size, so the subtraction in has() cannot wrap around.
class SavepointReader {
 public:
  explicit SavepointReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool has(std::size_t n) const { return bytes_.size() - at_ >= n; }
  std::size_t at() const { return at_; }
  std::uint8_t u8() { return bytes_[at_++]; }
  std::uint32_t u32() { return take<std::uint32_t>(); }
  std::uint64_t u64() { return take<std::uint64_t>(); }
  std::span<const std::uint8_t> raw(std::size_t n) {
    auto out = bytes_.subspan(at_, n);
    at_ += n;
    return out;
  }

 private:
  template <class T>
  T take() {
    T v = le::load<T>(bytes_.data() + at_);
    at_ += sizeof(T);
    return v;
  }
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

StorageFailure bad_savepoint(const std::string& why) {
  return StorageFailure::corrupted("Invalid persistent savepoint: " + why);
}

StorageResult<std::optional<TreeRoot>> read_root(SavepointReader& in) {
  if (!in.has(1 + TreeRoot::kSerializedSize)) return std::unexpected(bad_savepoint("truncated root"));
  std::uint8_t present = in.u8();
  if (present > 1) return std::unexpected(bad_savepoint("root flag " + std::to_string(present)));
  // The root's bytes are consumed even when the flag is 0, so the fields after it keep their fixed
  // offsets.
  auto raw = in.raw(TreeRoot::kSerializedSize);
  if (present == 0) return std::optional<TreeRoot>{};
  return TreeRoot::from_bytes(raw.first<TreeRoot::kSerializedSize>());
}

}  // namespace

Savepoint::~Savepoint() {
  // A defaulted move copies the ephemeral flag but empties the tracker pointer. Testing both means
  // a moved-from savepoint does not deregister the id a second time.
  if (ephemeral && tracker) tracker->unregister_savepoint(id, transaction_id);
}

StorageResult<Savepoint> decode_serialized_savepoint(std::span<const std::uint8_t> bytes,
                                                     std::shared_ptr<TxnTracker> tracker) {
  SavepointReader in(bytes);
  // Covers the version byte and two 8-byte ids: 1 + 8 + 8 = 17.
  if (!in.has(17)) return std::unexpected(bad_savepoint("truncated"));
  Savepoint sp;
  sp.version = in.u8();
  if (sp.version != FILE_FORMAT_VERSION2 && sp.version != FILE_FORMAT_VERSION3) {
    return std::unexpected(bad_savepoint("version " + std::to_string(sp.version)));
  }
  sp.id = in.u64();
  sp.transaction_id = in.u64();
  ASSIGN_OR_RETURN(sp.user_root, read_root(in));
  if (sp.version == FILE_FORMAT_VERSION2) {
    ASSIGN_OR_RETURN(sp.system_root, read_root(in));
    ASSIGN_OR_RETURN(sp.freed_root, read_root(in));
    if (!in.has(8)) return std::unexpected(bad_savepoint("truncated region states"));
    // Both numbers are widened to 64 bits, where the product of two 32-bit values cannot overflow.
    // With 3 states of 10 bytes, 30 more bytes must follow.
    std::uint64_t count = in.u32();
    std::uint64_t length = in.u32();
    if (count != 0 && !in.has(count * length)) return std::unexpected(bad_savepoint("truncated region states"));
    for (std::uint64_t i = 0; i < count; ++i) {
      auto raw = in.raw(length);
      sp.region_states.emplace_back(raw.begin(), raw.end());
    }
  }
  // Trailing bytes are an error too: a version 3 row of 60 bytes fails with "length 60, expected
  // 50".
  if (in.at() != bytes.size()) {
    return std::unexpected(bad_savepoint("length " + std::to_string(bytes.size()) + ", expected " +
                                         std::to_string(in.at())));
  }
  sp.tracker = std::move(tracker);
  return sp;
}

}  // namespace zelk
