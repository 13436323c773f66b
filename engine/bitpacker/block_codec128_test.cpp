/*
 * Runs BlockCodec128 on both paths against golden bytes and against a bit-by-bit oracle of the
 * layout at every width from 0 to 32. It checks that pack masks values and never writes past 16*b
 * bytes, and that the fused delta and plus-one unpacks equal a plain u32 running sum.
 * Postings-style round trips and panics on short input or too great a width are also covered.
 */
#include "engine/bitpacker/block_codec128.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

using Block = std::array<uint32_t, kCodecBlockLen>;

// In a build without SSE2 the Sse2 entry falls back to scalar, so both entries still run.
const BlockCodecPath kPaths[] = {BlockCodecPath::Scalar, BlockCodecPath::Sse2};

std::string hex(const uint8_t* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// The layout written down bit by bit: value v[4j + l] at bit j*b of lane l, whose bit s is bit
// s % 32 of the lane's little-endian word in group s / 32.
std::vector<uint8_t> oracle_pack(const Block& v, uint32_t b) {
  std::vector<uint8_t> out(16 * b, 0);
  for (uint32_t l = 0; l < 4; ++l)
    for (uint32_t j = 0; j < 32; ++j)
      for (uint32_t k = 0; k < b; ++k) {
        if (((v[4 * j + l] >> k) & 1) == 0) continue;
        const uint32_t s = j * b + k;
        // Each group s/32 takes 16 bytes, lane l starts 4 bytes into the group, and (s%32)/8 picks
        // the byte within that little-endian word.
        const uint32_t byte = 16 * (s / 32) + 4 * l + (s % 32) / 8;
        out[byte] |= static_cast<uint8_t>(1u << (s % 8));
      }
  return out;
}

Block random_block(std::mt19937& rng, uint32_t b) {
  Block v{};
  const uint32_t mask = b == 32 ? ~0u : (1u << b) - 1;
  for (auto& x : v) x = rng() & mask;
  // One value at the full mask makes b the exact width, so block_num_bits returns b.
  if (b > 0) v[rng() % kCodecBlockLen] = mask;  // make b the exact width
  return v;
}

TEST(BlockCodec128, GoldenBytes) {
  for (BlockCodecPath path : kPaths) {
    BlockCodec128 codec(path);
    uint8_t out[512];
    Block v{};
    // Value i sits in lane i%4, so lanes 1 and 3 hold only ones and lanes 0 and 2 only zeros.
    for (size_t i = 0; i < 128; ++i) v[i] = i % 2;
    EXPECT_EQ(codec.pack_auto(v, out), 1);
    EXPECT_EQ(hex(out, 16), "00000000ffffffff00000000ffffffff");

    // Each lane l holds the value l in all 32 slots.
    for (size_t i = 0; i < 128; ++i) v[i] = i % 4;
    EXPECT_EQ(codec.pack_auto(v, out), 2);
    EXPECT_EQ(hex(out, 32), "0000000055555555aaaaaaaaffffffff0000000055555555aaaaaaaaffffffff");

    v.fill(0);
    v[41] = 5;  // lane 1, value 10: bits 30..32 of lane 1
    EXPECT_EQ(codec.pack(v, 3, out), 48u);
    for (size_t i = 0; i < 48; ++i) {
      // Bit 0 of the value 5 becomes stream bit 30, which is byte 7 (lane 1, byte 3) at 0x40. Its
      // bit 2 becomes stream bit 32, which is bit 0 of group 1's lane-1 word, at byte 20.
      const uint8_t want = i == 7 ? 0x40 : i == 20 ? 0x01 : 0x00;
      EXPECT_EQ(out[i], want) << "byte " << i;
    }
  }
}

TEST(BlockCodec128, PathsAndOracleAgreeAtEveryWidth) {
  std::mt19937 rng(42);
  BlockCodec128 scalar(BlockCodecPath::Scalar);
  BlockCodec128 sse2(BlockCodecPath::Sse2);
  for (uint32_t b = 0; b <= 32; ++b) {
    for (int round = 0; round < 4; ++round) {
      const Block v = random_block(rng, b);
      EXPECT_EQ(block_num_bits(v), b);
      const std::vector<uint8_t> want = oracle_pack(v, b);
      for (const BlockCodec128* codec : {&scalar, &sse2}) {
        // A trailing guard byte shows a pack never writes past 16 * b bytes.
        std::vector<uint8_t> out(16 * b + 1, 0xEE);
        EXPECT_EQ(codec->pack(v, static_cast<uint8_t>(b), out.data()), 16u * b);
        EXPECT_EQ(out.back(), 0xEE) << "width " << b;
        out.pop_back();
        ASSERT_EQ(out, want) << "width " << b << " path " << static_cast<int>(codec->path());
        Block back{};
        // Unpacking the oracle's bytes, not the codec's own output, tests reading independently of
        // writing.
        EXPECT_EQ(codec->unpack(want, static_cast<uint8_t>(b), back), 16u * b);
        ASSERT_EQ(back, v) << "width " << b;
      }
    }
  }
}

TEST(BlockCodec128, PackDropsBitsAboveTheWidth) {
  Block v{};
  v.fill(0xFFFFFFFF);
  for (BlockCodecPath path : kPaths) {
    BlockCodec128 codec(path);
    uint8_t out[512];
    // All-ones values come back as 31 at width 5, because the higher bits are dropped.
    codec.pack(v, 5, out);
    Block back{};
    codec.unpack({out, 80}, 5, back);
    for (uint32_t x : back) ASSERT_EQ(x, 31u);
  }
}

TEST(BlockCodec128, FusedDeltaUndoMatchesThePlainUnpack) {
  std::mt19937 rng(7);
  for (BlockCodecPath path : kPaths) {
    BlockCodec128 codec(path);
    for (uint32_t b = 0; b <= 32; ++b) {
      const Block d = random_block(rng, b);
      uint8_t packed[512];
      codec.pack(d, static_cast<uint8_t>(b), packed);
      const std::span<const uint8_t> in(packed, 16 * b);
      // kNoPrevDoc and 0xFFFFFF00 make the running sums wrap past 2^32.
      for (uint32_t prev : {kNoPrevDoc, 0u, 1000u, 0xFFFFFF00u}) {
        Block strict{}, plain{};
        codec.unpack_strict_deltas(prev, in, static_cast<uint8_t>(b), strict);
        codec.unpack_deltas(prev, in, static_cast<uint8_t>(b), plain);
        uint32_t s = prev, p = prev;
        for (size_t i = 0; i < kCodecBlockLen; ++i) {
          s += d[i] + 1;  // wraps like the file's u32 arithmetic
          p += d[i];
          ASSERT_EQ(strict[i], s) << "width " << b << " i " << i;
          ASSERT_EQ(plain[i], p) << "width " << b << " i " << i;
        }
      }
      Block plus{};
      codec.unpack_plus_one(in, static_cast<uint8_t>(b), plus);
      for (size_t i = 0; i < kCodecBlockLen; ++i) ASSERT_EQ(plus[i], d[i] + 1);
    }
  }
}

TEST(BlockCodec128, PostingsRoundTrips) {
  for (BlockCodecPath path : kPaths) {
    BlockCodec128 codec(path);
    uint8_t out[512];
    // Documents 0..127 as a term's first block: all deltas 0, width 0, no bytes.
    Block docs{};
    for (uint32_t i = 0; i < 128; ++i) docs[i] = i;
    EXPECT_EQ(codec.pack_strict_deltas(kNoPrevDoc, docs, out), 0);
    Block back{};
    // Width 0 needs zero bytes, so an empty span passes the length check.
    EXPECT_EQ(codec.unpack_strict_deltas(kNoPrevDoc, {}, 0, back), 0u);
    EXPECT_EQ(back, docs);
    // A later block continues from the previous block's last document.
    for (uint32_t i = 0; i < 128; ++i) docs[i] = 200 + 3 * i;
    const uint8_t bits = codec.pack_strict_deltas(127, docs, out);
    EXPECT_EQ(bits, 7);  // 200 - 127 - 1 = 72
    codec.unpack_strict_deltas(127, {out, 16u * bits}, bits, back);
    EXPECT_EQ(back, docs);
    // Term frequencies of 1 pack at width 0.
    Block tfs{};
    tfs.fill(1);
    EXPECT_EQ(codec.pack_minus_one(tfs, out), 0);
    tfs[5] = 300;
    const uint8_t tf_bits = codec.pack_minus_one(tfs, out);
    // 300 - 1 = 299 needs 9 bits; every other value becomes 0.
    EXPECT_EQ(tf_bits, 9);
    codec.unpack_plus_one({out, 16u * tf_bits}, tf_bits, back);
    EXPECT_EQ(back, tfs);
  }
}

TEST(BlockCodec128, ShortInputOrWideWidthIsABugNotARead) {
  BlockCodec128 codec;
  Block out{};
  uint8_t in[64] = {};
  // 63 bytes is one short of 16 * 4 = 64.
  EXPECT_THROW(codec.unpack({in, 63}, 4, out), Panic);
  // 33 exceeds kCodecMaxBits even though the bytes would suffice.
  EXPECT_THROW(codec.unpack({in, 64}, 33, out), Panic);
  // Exactly 64 bytes are enough, and all 64 are reported as read.
  EXPECT_EQ(codec.unpack({in, 64}, 4, out), 64u);
}

}  // namespace
}  // namespace vantrel
