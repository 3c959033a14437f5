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

namespace detail {

struct SipState {
  std::uint64_t v0, v1, v2, v3;

  static std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

  SipState(std::uint64_t k0, std::uint64_t k1)
      : v0(k0 ^ 0x736f6d6570736575ull),
        v1(k1 ^ 0x646f72616e646f6dull),
        v2(k0 ^ 0x6c7967656e657261ull),
        v3(k1 ^ 0x7465646279746573ull) {}

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void absorb(std::uint64_t m, int rounds) {
    v3 ^= m;
    for (int i = 0; i < rounds; ++i) round();
    v0 ^= m;
  }

  std::uint64_t finish(int rounds) {
    v2 ^= 0xff;
    for (int i = 0; i < rounds; ++i) round();
    return v0 ^ v1 ^ v2 ^ v3;
  }
};

}  // namespace detail

// SipHash-1-3 of one unsigned 64-bit value written little-endian (8 bytes); the hot path of
// position-keyed noise, with the same result as siphash13 over those bytes. Inline, so a caller
// hashing several positions at once lets the processor overlap their rounds.
inline std::uint64_t siphash13_u64(std::uint64_t k0, std::uint64_t k1, std::uint64_t value) {
  detail::SipState s(k0, k1);
  s.absorb(value, 1);
  s.absorb(std::uint64_t{8} << 56, 1);
  return s.finish(3);
}

}  // namespace tessara::core
