#pragma once
// SipHash with a 128-bit key (k0, k1). SipHash-1-3 is the variant used where a fast keyed hash of
// short inputs is wanted; the round counts are parameters so the published SipHash-2-4 vectors
// check the same code.
#include <cstddef>
#include <cstdint>

namespace tessara::core {

std::uint64_t siphash(int compression_rounds, int finalization_rounds, std::uint64_t k0, std::uint64_t k1,
                      const void* data, std::size_t len);

inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, const void* data, std::size_t len) {
  return siphash(1, 3, k0, k1, data, len);
}

// SipHash-1-3 of one unsigned 64-bit value written little-endian (8 bytes); the hot path of
// position-keyed noise, with the same result as siphash13 over those bytes.
std::uint64_t siphash13_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t value);

}  // namespace tessara::core
