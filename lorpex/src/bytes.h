/*
 * Converts between numbers and their stored bytes. The load functions read from a raw pointer, the
 * append functions grow a buffer, and float_bytes views a float array as bytes without copying.
 * Little-endian loads copy memory directly and so depend on the host check below, while the
 * big-endian ones and the integer appends work by shifting.
 */
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace lorpex {

static_assert(std::endian::native == std::endian::little,
              "stored vectors are read in place as little-endian f32");

using Bytes = std::span<const std::uint8_t>;
using ByteBuffer = std::vector<std::uint8_t>;

// memcpy lets p be unaligned, which a pointer cast would not. No length is passed, so the caller
// must make sure enough bytes follow p.
inline std::uint16_t load_u16_le(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline std::uint32_t load_u32_le(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint64_t load_u64_le(const std::uint8_t* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline float load_f32_le(const std::uint8_t* p) {
  float v;
  std::memcpy(&v, p, 4);
  return v;
}
inline std::uint16_t load_u16_be(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t load_u32_be(const std::uint8_t* p) {
  // Each byte is widened before shifting: as a plain int, 0x80 << 24 would not fit.
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline void append_u16_le(ByteBuffer& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void append_u32_le(ByteBuffer& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void append_u64_le(ByteBuffer& out, std::uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void append_f32_le(ByteBuffer& out, float v) { append_u32_le(out, std::bit_cast<std::uint32_t>(v)); }
inline void append_u32_be(ByteBuffer& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// The in-memory floats of this (little-endian) host are already their stored byte form.
inline Bytes float_bytes(std::span<const float> v) {
  // The result borrows v's memory and must not outlive it; two floats give 8 bytes.
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size() * sizeof(float)};
}

}  // namespace lorpex
