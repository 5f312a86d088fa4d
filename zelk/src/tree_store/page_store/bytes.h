/*
 * Reads and writes fixed-width integers at a byte offset in a span. The named functions fix the
 * width and go through load and store, which copy raw bytes; the 128-bit pair is built from two
 * 64-bit halves. No byte is swapped on the way, so the build stops on a host of another byte
 * order.
 */
#pragma once

// Little-endian integer access over byte spans; every integer of the file
// format is little-endian. Callers check bounds before they read.

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace zelk::le {

static_assert(std::endian::native == std::endian::little, "the byte forms are read by copying");

template <class T>
inline T load(const std::uint8_t* p) {
  T v{};
  // Copying works at any address, so fields in the span need no alignment.
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
inline void store(std::uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

inline std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) { return load<std::uint16_t>(b.data() + at); }
inline std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) { return load<std::uint32_t>(b.data() + at); }
inline std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at) { return load<std::uint64_t>(b.data() + at); }
inline unsigned __int128 u128(std::span<const std::uint8_t> b, std::size_t at) {
  // Widened before the shift, since shifting a 64-bit value by 64 is undefined.
  return (static_cast<unsigned __int128>(u64(b, at + 8)) << 64) | u64(b, at);
}

inline void put_u16(std::span<std::uint8_t> b, std::size_t at, std::uint16_t v) { store(b.data() + at, v); }
inline void put_u32(std::span<std::uint8_t> b, std::size_t at, std::uint32_t v) { store(b.data() + at, v); }
inline void put_u64(std::span<std::uint8_t> b, std::size_t at, std::uint64_t v) { store(b.data() + at, v); }
// A u128 is stored low 64 bits first.
inline void put_u128(std::span<std::uint8_t> b, std::size_t at, unsigned __int128 v) {
  put_u64(b, at, static_cast<std::uint64_t>(v));
  put_u64(b, at + 8, static_cast<std::uint64_t>(v >> 64));
}

}  // namespace zelk::le
