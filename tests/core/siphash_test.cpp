/*
 * Compares the SipHash functions with fixed expected values, in the 1-3 variant for 64-bit
 * integers and the 2-4 variant for byte messages of several lengths.
 */
#include "core/siphash.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace tessara::core {
namespace {

TEST(SipHash, OneThreeOfLittleEndianU64WithZeroKeys) {
  struct Case {
    std::uint64_t value;
    std::uint64_t hash;
  };
  for (const Case c : {Case{0, 0xbd60acb658c79e45ull}, Case{1, 0x1e9f734161d62dd9ull},
                       Case{2, 0xa4d31070d122b816ull}, Case{1000, 0x1a2db15cd34d9576ull}}) {
    unsigned char bytes[8];
    // Shifting puts the low byte first whatever the host's byte order: 1000 is 0x3e8 and becomes
    // e8 03 followed by six zeros.
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(c.value >> (8 * i));
    EXPECT_EQ(siphash13(0, 0, bytes, 8), c.hash) << c.value;
    EXPECT_EQ(siphash13_u64(0, 0, c.value), c.hash) << c.value;
  }
}

// The reference paper's vectors (key 00..0f, message 00..len-1) check the rounds, the key
// schedule and the tail handling of every message length class.
TEST(SipHash, TwoFourPublishedVectors) {
  // The key bytes 00 to 07 read as a little-endian word, so byte 00 is the lowest.
  const std::uint64_t k0 = 0x0706050403020100ull;
  const std::uint64_t k1 = 0x0f0e0d0c0b0a0908ull;
  std::vector<unsigned char> msg(64);
  for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<unsigned char>(i);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg.data(), 0), 0x726fdb47dd0e0e31ull);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg.data(), 1), 0x74f839c593dc67fdull);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg.data(), 8), 0x93f5f5799a932462ull);
  // 15 bytes are one full word and the longest tail, seven bytes.
  EXPECT_EQ(siphash(2, 4, k0, k1, msg.data(), 15), 0xa129ca6149be45e5ull);
  EXPECT_EQ(siphash(2, 4, k0, k1, msg.data(), 63), 0x958a324ceb064572ull);
}

}  // namespace
}  // namespace tessara::core
