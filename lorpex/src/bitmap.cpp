/*
 * Converts bitmaps to and from the portable Roaring byte form. Writing lists the ids, cuts the
 * list into one slice per high half, and emits descriptions, offsets and data from those slices.
 * Reading walks the bytes once per sink: the walker checks the structure and hands each container
 * to the sink, which either drops it or collects its ids. read_portable uses the dropping sink as
 * a check before CRoaring builds the bitmap from the same bytes, while read_portable_ids gets its
 * list from a single walk.
 */
#include "lorpex/src/bitmap.h"

#include <array>
#include <bit>
#include <optional>
#include <span>
#include <string>

#include "common/try.h"

namespace lorpex {
namespace {

constexpr std::uint32_t kCookieNoRuns = 12346;
constexpr std::uint32_t kCookieRuns = 12347;
// A container key has 16 bits, so there are no more than 65536 distinct keys.
constexpr std::size_t kMaxContainers = 65536;
// At 4096 ids both forms take 8192 bytes (2 x 4096 and 8 x 1024); with one id more the bitmap is
// the smaller.
constexpr std::size_t kArrayLimit = 4096;
constexpr std::size_t kBitmapWords = 1024;
constexpr std::size_t kNoOffsetThreshold = 4;

// One container of ids sharing their high 16 bits, as a run of the sorted id list.
struct Group {
  std::uint16_t key;
  // Borrowed from the list given to groups_of, which must outlive the group.
  std::span<const std::uint32_t> ids;

  bool is_array() const { return ids.size() <= kArrayLimit; }
  std::size_t data_size() const { return is_array() ? 2 * ids.size() : 8 * kBitmapWords; }
};

// Needs ascending ids, because a slice ends wherever the high half changes. For example {1, 2,
// 70000} gives key 0 with two ids and key 1 with one. An empty list gives no groups.
std::vector<Group> groups_of(std::span<const std::uint32_t> ids) {
  std::vector<Group> groups;
  std::size_t start = 0;
  // Runs one step past the last id so that the final slice is closed too; testing the size first
  // keeps ids[i] in range.
  for (std::size_t i = 1; i <= ids.size(); ++i) {
    if (i == ids.size() || ids[i] >> 16 != ids[start] >> 16) {
      groups.push_back({static_cast<std::uint16_t>(ids[start] >> 16), ids.subspan(start, i - start)});
      start = i;
    }
  }
  return groups;
}

DecodeError short_buffer() { return {"failed to fill whole buffer"}; }

class ByteReader {
 public:
  explicit ByteReader(Bytes bytes) : bytes_(bytes) {}

  std::optional<Bytes> take(std::size_t n) {
    // Comparing with what is left avoids the overflow that pos_ + n could have. A failed take
    // leaves the position where it was.
    if (bytes_.size() - pos_ < n) return std::nullopt;
    Bytes out = bytes_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  Bytes bytes_;
  std::size_t pos_ = 0;
};

// Receives the validated containers of a portable bitmap, in ascending id order: sorted arrays
// as their stored u16 LE bytes, bitmaps as their 1024 stored u64 LE words, runs as id ranges.
class ValidationSink {
 public:
  std::expected<void, DecodeError> array(std::uint32_t, Bytes, std::size_t) { return {}; }
  std::expected<void, DecodeError> bitmap(std::uint32_t, Bytes, std::size_t) { return {}; }
  std::expected<void, DecodeError> range(std::uint32_t, std::uint32_t) { return {}; }
};

// Appends ids to the caller's vector and checks the limit before each container or run is added,
// so the vector does not grow past max_ids. What was added before a refusal stays in it.
class IdSink {
 public:
  IdSink(std::vector<std::uint32_t>& out, std::size_t max_ids) : out_(out), max_ids_(max_ids) {}

  std::expected<void, DecodeError> array(std::uint32_t high, Bytes data, std::size_t card) {
    if (out_.size() + card > max_ids_) return too_many();
    for (std::size_t i = 0; i < card; ++i) out_.push_back(high | load_u16_le(data.data() + 2 * i));
    return {};
  }
  std::expected<void, DecodeError> bitmap(std::uint32_t high, Bytes words, std::size_t card) {
    if (out_.size() + card > max_ids_) return too_many();
    for (std::size_t w = 0; w < kBitmapWords; ++w) {
      // word & (word - 1) clears the lowest set bit, so the loop runs once per id and in ascending
      // order. With w = 2 and word 0b1010 it adds 129 and 131 to the high part.
      for (std::uint64_t word = load_u64_le(words.data() + 8 * w); word != 0; word &= word - 1) {
        out_.push_back(high | static_cast<std::uint32_t>(64 * w + std::countr_zero(word)));
      }
    }
    return {};
  }
  std::expected<void, DecodeError> range(std::uint32_t first, std::uint32_t last) {
    if (out_.size() + (last - first) + 1 > max_ids_) return too_many();
    // A 64-bit counter lets the loop end when last is 0xFFFFFFFF; a 32-bit one would wrap to 0 and
    // go on.
    for (std::uint64_t id = first; id <= last; ++id) out_.push_back(static_cast<std::uint32_t>(id));
    return {};
  }

 private:
  std::unexpected<DecodeError> too_many() const {
    return std::unexpected(DecodeError{"bitmap holds more than " + std::to_string(max_ids_) + " ids"});
  }

  std::vector<std::uint32_t>& out_;
  std::size_t max_ids_;
};

// Each value must be greater than the one before, so repeats are refused as well as descents. The
// check finishes before the sink sees the container.
template <class Sink>
std::expected<void, DecodeError> read_array(ByteReader& in, std::uint32_t high, std::size_t card, Sink& sink) {
  auto data = in.take(2 * card);
  if (!data) return std::unexpected(short_buffer());
  for (std::size_t i = 1; i < card; ++i) {
    if (load_u16_le(data->data() + 2 * i) <= load_u16_le(data->data() + 2 * (i - 1))) {
      return std::unexpected(DecodeError{"invalid array container"});
    }
  }
  return sink.array(high, *data, card);
}

// Chosen for cardinalities of 4097 and up. The set bits are counted because a wrong cardinality
// would otherwise reach the sink's limit check.
template <class Sink>
std::expected<void, DecodeError> read_bitmap(ByteReader& in, std::uint32_t high, std::size_t card, Sink& sink) {
  auto data = in.take(8 * kBitmapWords);
  if (!data) return std::unexpected(short_buffer());
  std::size_t population = 0;
  for (std::size_t w = 0; w < kBitmapWords; ++w) population += std::popcount(load_u64_le(data->data() + 8 * w));
  if (population != card) return std::unexpected(DecodeError{"invalid bitmap container"});
  return sink.bitmap(high, *data, card);
}

// The runs alone decide which ids are present. They reach the sink one by one, so earlier runs are
// already delivered when a later one is refused.
template <class Sink>
std::expected<void, DecodeError> read_runs(ByteReader& in, std::uint32_t high, Sink& sink) {
  auto count = in.take(2);
  if (!count) return std::unexpected(short_buffer());
  std::size_t runs = load_u16_le(count->data());
  // No writer stores an empty container, and CRoaring would keep one that breaks its invariants.
  if (runs == 0) return std::unexpected(DecodeError{"invalid run container"});
  auto data = in.take(4 * runs);
  if (!data) return std::unexpected(short_buffer());
  // Below every possible start, so that the first run may begin at 0.
  std::int64_t previous_end = -1;
  for (std::size_t r = 0; r < runs; ++r) {
    std::uint32_t start = load_u16_le(data->data() + 4 * r);
    // The stored length is one less than the count, which makes end inclusive: start 10 with
    // length 2 covers 10 to 12. The 32-bit sum cannot wrap before the range check.
    std::uint32_t end = start + load_u16_le(data->data() + 4 * r + 2);
    if (end > 0xFFFF || static_cast<std::int64_t>(start) <= previous_end) {
      return std::unexpected(DecodeError{"invalid run container"});
    }
    if (auto added = sink.range(high | start, high | end); !added) return added;
    previous_end = end;
  }
  return {};
}

template <class Sink>
std::expected<void, DecodeError> read_containers(Bytes bytes, Sink& sink) {
  ByteReader in(bytes);
  auto cookie_bytes = in.take(4);
  if (!cookie_bytes) return std::unexpected(short_buffer());
  std::uint32_t cookie = load_u32_le(cookie_bytes->data());
  std::size_t size = 0;
  bool has_runs = false;
  bool has_offsets = true;
  if (cookie == kCookieNoRuns) {
    auto count = in.take(4);
    if (!count) return std::unexpected(short_buffer());
    size = load_u32_le(count->data());
  } else if ((cookie & 0xFFFF) == kCookieRuns) {
    size = (cookie >> 16) + 1;
    has_runs = true;
    has_offsets = size >= kNoOffsetThreshold;
  } else {
    return std::unexpected(DecodeError{"unknown cookie value"});
  }
  // Checked before the tables are taken, so the sizes computed from it stay small.
  if (size > kMaxContainers) return std::unexpected(DecodeError{"size is greater than supported"});
  // Without runs this holds an empty view rather than nullopt, so the check below does not mistake
  // it for a short buffer.
  std::optional<Bytes> run_flags = has_runs ? in.take((size + 7) / 8) : Bytes{};
  std::optional<Bytes> descriptions = in.take(4 * size);
  if (!run_flags || !descriptions) return std::unexpected(short_buffer());
  // The offsets are stepped over and not used; the data is read in the order of the descriptions.
  if (has_offsets && !in.take(4 * size)) return std::unexpected(short_buffer());

  for (std::size_t i = 0; i < size; ++i) {
    std::uint16_t key = load_u16_le(descriptions->data() + 4 * i);
    std::size_t card = std::size_t{load_u16_le(descriptions->data() + 4 * i + 2)} + 1;
    // Strictly ascending keys are what makes the ids ascend from one container to the next.
    if (i > 0 && key <= load_u16_le(descriptions->data() + 4 * (i - 1))) {
      return std::unexpected(DecodeError{"invalid container keys"});
    }
    std::uint32_t high = std::uint32_t{key} << 16;
    // Flags are packed from the lowest bit up: container 10 is bit 2 of byte 1.
    bool is_run = has_runs && ((*run_flags)[i / 8] >> (i % 8) & 1) != 0;
    std::expected<void, DecodeError> read = is_run                ? read_runs(in, high, sink)
                                            : card <= kArrayLimit ? read_array(in, high, card, sink)
                                                                  : read_bitmap(in, high, card, sink);
    if (!read) return read;
  }
  return {};
}

}  // namespace

// Eight bytes of cookie and count, then per container four of description and four of offset plus
// its data. Three ids under one key take 8 + 8 + 6 = 22 bytes.
std::size_t portable_size(const Bitmap& bitmap) {
  std::vector<std::uint32_t> ids = bitmap_ids(bitmap);
  std::size_t size = 8;
  for (const Group& g : groups_of(ids)) size += 8 + g.data_size();
  return size;
}

void append_portable(ByteBuffer& out, const Bitmap& bitmap) {
  std::vector<std::uint32_t> ids = bitmap_ids(bitmap);
  std::vector<Group> groups = groups_of(ids);
  append_u32_le(out, kCookieNoRuns);
  append_u32_le(out, static_cast<std::uint32_t>(groups.size()));
  for (const Group& g : groups) {
    append_u16_le(out, g.key);
    append_u16_le(out, static_cast<std::uint16_t>(g.ids.size() - 1));
  }
  // Counted from the bitmap's own first byte, so out may already hold other data.
  std::uint32_t offset = static_cast<std::uint32_t>(8 + 8 * groups.size());
  for (const Group& g : groups) {
    append_u32_le(out, offset);
    offset += static_cast<std::uint32_t>(g.data_size());
  }
  for (const Group& g : groups) {
    if (g.is_array()) {
      for (std::uint32_t id : g.ids) append_u16_le(out, static_cast<std::uint16_t>(id));
      continue;
    }
    std::array<std::uint64_t, kBitmapWords> words{};
    // Since 64 divides 65536, id % 64 is the same for the full id as for its low half.
    for (std::uint32_t id : g.ids) words[(id & 0xFFFF) / 64] |= std::uint64_t{1} << (id % 64);
    for (std::uint64_t w : words) append_u64_le(out, w);
  }
}

std::expected<Bitmap, DecodeError> read_portable(Bytes bytes) {
  ValidationSink validation;
  RETURN_IF_ERROR(read_containers(bytes, validation));
  // Validated, the bytes are safe for CRoaring's own (fast, copying) reader.
  roaring_bitmap_t* read = roaring_bitmap_portable_deserialize_safe(
      reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (read == nullptr) return std::unexpected(short_buffer());
  // The Roaring constructor takes over the C struct, so it is not freed here.
  return Bitmap(read);
}

// After an error out may hold the ids read before the fault, so its content counts only on
// success.
std::expected<void, DecodeError> read_portable_ids(Bytes bytes, std::vector<std::uint32_t>& out,
                                                   std::size_t max_ids) {
  out.clear();
  IdSink sink(out, max_ids);
  return read_containers(bytes, sink);
}

// The array is filled through a raw pointer, so the vector must have its full size first. The ids
// come out ascending, as groups_of requires.
std::vector<std::uint32_t> bitmap_ids(const Bitmap& bitmap) {
  std::vector<std::uint32_t> ids(bitmap.cardinality());
  bitmap.toUint32Array(ids.data());
  return ids;
}

}  // namespace lorpex
