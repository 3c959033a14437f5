/*
 * Computes a keyed 64-bit SipHash by feeding little-endian 8-byte words, then a closing block,
 * through SipState.
 */
#include "core/siphash.h"

#include <cstring>

namespace tessara::core {
namespace {

using State = detail::SipState;

inline std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t m = 0;
  for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
  return m;
}

}  // namespace

std::uint64_t siphash(int compression_rounds, int finalization_rounds, std::uint64_t k0, std::uint64_t k1,
                      const void* data, std::size_t len) {
  State s(k0, k1);
  const auto* p = static_cast<const unsigned char*>(data);
  const std::size_t whole = len - len % 8;
  for (std::size_t off = 0; off < whole; off += 8) s.absorb(load_le64(p + off), compression_rounds);
  // The last block: the remaining bytes, with the length's low byte on top.
  std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
  // For len 11, bytes 8 to 10 fill the low 24 bits under a top byte of 11. A multiple of 8 adds
  // nothing here but still absorbs the block.
  for (std::size_t i = 0; i < len % 8; ++i) last |= static_cast<std::uint64_t>(p[whole + i]) << (8 * i);
  s.absorb(last, compression_rounds);
  return s.finish(finalization_rounds);
}

}  // namespace tessara::core
