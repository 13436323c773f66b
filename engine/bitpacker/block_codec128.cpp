// Both paths of the 128-integer block codec. The SSE2 path is instantiated per width so that
// every shift is a constant and the 32 steps of a block unroll; the scalar path works on the
// same words one lane at a time.
#include "engine/bitpacker/block_codec128.h"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "engine/common/endian.h"
#include "engine/common/panic.h"

#if defined(__SSE2__)
#include <emmintrin.h>
// Set only when the build targets SSE2; the path is fixed at build time, not found by probing the
// processor.
#define VANTREL_HAVE_SSE2 1
#endif

namespace vantrel {
namespace {

// What unpacking does to the raw values before storing them.
enum class Post { None, PlusOne, Deltas, StrictDeltas };

// Shifting a 32-bit value by 32 is undefined, so width 32 gets the full mask directly.
constexpr uint32_t width_mask(uint32_t bits) {
  return bits >= 32 ? ~uint32_t{0} : (1u << bits) - 1;
}

void check_block(std::span<const uint8_t> in, uint8_t bits) {
  // Runs before any table lookup or read: a width over 32 would index past the 33-entry tables,
  // and a short input would be read past its end.
  VANTREL_ASSERT(bits <= kCodecMaxBits, "assertion failed: num_bits <= 32");
  VANTREL_ASSERT(in.size() >= packed_block_len(bits),
                 "assertion failed: compressed block shorter than 16 * num_bits");
}

// ---- scalar path ----

void scalar_pack(const uint32_t* in, uint32_t bits, uint8_t* out) {
  if (bits == 0) return;
  // One word per group and lane, zeroed so values can be ORed in; only the first bits groups are
  // written out.
  uint32_t words[kCodecMaxBits][4] = {};
  const uint32_t mask = width_mask(bits);
  for (uint32_t j = 0; j < 32; ++j) {
    const uint32_t bit = j * bits;
    // Value j of a lane starts at bit j*bits of the lane's stream. For example, with bits 3 and j
    // 10: bit 30, so g is 0 and s is 30; since 30+3 > 32, the value's top bit spills to bit 0 of
    // group 1.
    const uint32_t g = bit / 32, s = bit % 32;
    for (uint32_t l = 0; l < 4; ++l) {
      // Masking keeps bits above the width from leaking into the lane's next value.
      const uint32_t v = in[4 * j + l] & mask;
      words[g][l] |= v << s;
      if (s + bits > 32) words[g + 1][l] |= v >> (32 - s);
    }
  }
  // Group g, lane l lands at byte 16g + 4l, the same order as a 128-bit store of group g.
  for (uint32_t g = 0; g < bits; ++g)
    for (uint32_t l = 0; l < 4; ++l) write_le<uint32_t>(words[g][l], out + 16 * g + 4 * l);
}

void scalar_unpack(const uint8_t* in, uint32_t bits, uint32_t* out) {
  if (bits == 0) {
    std::memset(out, 0, kCodecBlockLen * sizeof(uint32_t));
    return;
  }
  const uint32_t mask = width_mask(bits);
  for (uint32_t l = 0; l < 4; ++l) {
    for (uint32_t j = 0; j < 32; ++j) {
      const uint32_t bit = j * bits;
      const uint32_t g = bit / 32, s = bit % 32;
      uint32_t v = read_le<uint32_t>(in + 16 * g + 4 * l) >> s;
      // The upper part of a straddling value always lies in a group g+1 < bits, because the last
      // value ends exactly at bit 32*bits; reads therefore stay inside the 16*bits bytes that
      // check_block ensures.
      if (s + bits > 32) v |= read_le<uint32_t>(in + 16 * (g + 1) + 4 * l) << (32 - s);
      out[4 * j + l] = v & mask;
    }
  }
}

void scalar_post(Post post, uint32_t prev, uint32_t* out) {
  switch (post) {
    case Post::None:
      return;
    case Post::PlusOne:
      for (size_t i = 0; i < kCodecBlockLen; ++i) out[i] += 1;
      return;
    case Post::Deltas:
      // A running sum from prev in u32, wrapping modulo 2^32; out is in value order, so each entry
      // is the previous entry plus its delta.
      for (size_t i = 0; i < kCodecBlockLen; ++i) out[i] = prev += out[i];
      return;
    case Post::StrictDeltas:
      // With prev = kNoPrevDoc the first step wraps: 0xFFFFFFFF + d + 1 gives d.
      for (size_t i = 0; i < kCodecBlockLen; ++i) out[i] = prev += out[i] + 1;
      return;
  }
}

// ---- SSE2 path ----

#if VANTREL_HAVE_SSE2

template <uint32_t B>
void sse2_pack(const uint32_t* in, uint8_t* out) {
  if constexpr (B > 0) {
    const __m128i mask = _mm_set1_epi32(static_cast<int>(width_mask(B)));
    __m128i acc = _mm_setzero_si128();
#pragma GCC unroll 32
    // Each vector holds values 4j to 4j+3, one per lane, so all four lane streams advance
    // together; a constant B makes every g and s a constant.
    for (uint32_t j = 0; j < 32; ++j) {
      const uint32_t bit = j * B;
      const uint32_t g = bit / 32, s = bit % 32;
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * j));
      if (B < 32) v = _mm_and_si128(v, mask);
      acc = _mm_or_si128(acc, _mm_slli_epi32(v, static_cast<int>(s)));
      // When a group fills, its 16 bytes are stored, and any spilled high bits start the next
      // group. The last value ends exactly at bit 32*B, so there are exactly B stores and nothing
      // is written past 16*B bytes.
      if (s + B >= 32) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * g), acc);
        acc = s + B > 32 ? _mm_srli_epi32(v, static_cast<int>(32 - s)) : _mm_setzero_si128();
      }
    }
  }
}

template <uint32_t B, Post P>
void sse2_unpack(const uint8_t* in, uint32_t* out, uint32_t prev) {
  const __m128i one = _mm_set1_epi32(1);
  // carry starts as prev broadcast to every lane and later holds the last value emitted.
  __m128i carry = _mm_set1_epi32(static_cast<int>(prev));
  auto emit = [&](__m128i v, uint32_t j) {
    if constexpr (P == Post::PlusOne) v = _mm_add_epi32(v, one);
    if constexpr (P == Post::Deltas || P == Post::StrictDeltas) {
      if constexpr (P == Post::StrictDeltas) v = _mm_add_epi32(v, one);
      // Prefix sum of the four lanes, then the last document before them.
      v = _mm_add_epi32(v, _mm_slli_si128(v, 4));
      // Lanes [a,b,c,d] become [a,a+b,b+c,c+d] after the 4-byte shift and [a,a+b,a+b+c,a+b+c+d]
      // after the 8-byte shift. Since the lanes are consecutive values, adding carry yields their
      // running sums.
      v = _mm_add_epi32(v, _mm_slli_si128(v, 8));
      v = _mm_add_epi32(v, carry);
      // Shuffle 0xFF copies lane 3, the latest sum, into every lane for the next four values.
      carry = _mm_shuffle_epi32(v, 0xFF);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * j), v);
  };
  if constexpr (B == 0) {
    // Width 0 still goes through emit, so strict deltas of zero yield prev+1, prev+2, and so on.
    for (uint32_t j = 0; j < 32; ++j) emit(_mm_setzero_si128(), j);
  } else {
    const __m128i* src = reinterpret_cast<const __m128i*>(in);
    const __m128i mask = _mm_set1_epi32(static_cast<int>(width_mask(B)));
#pragma GCC unroll 32
    for (uint32_t j = 0; j < 32; ++j) {
      const uint32_t bit = j * B;
      const uint32_t g = bit / 32, s = bit % 32;
      __m128i v = _mm_srli_epi32(_mm_loadu_si128(src + g), static_cast<int>(s));
      if (s + B > 32) {
        v = _mm_or_si128(v, _mm_slli_epi32(_mm_loadu_si128(src + g + 1), static_cast<int>(32 - s)));
      }
      if (B < 32) v = _mm_and_si128(v, mask);
      emit(v, j);
    }
  }
}

using PackFn = void (*)(const uint32_t*, uint8_t*);
using UnpackFn = void (*)(const uint8_t*, uint32_t*, uint32_t);

template <size_t... B>
constexpr std::array<PackFn, sizeof...(B)> pack_table(std::index_sequence<B...>) {
  return {&sse2_pack<B>...};
}
template <Post P, size_t... B>
constexpr std::array<UnpackFn, sizeof...(B)> unpack_table(std::index_sequence<B...>) {
  return {&sse2_unpack<B, P>...};
}

using Widths = std::make_index_sequence<kCodecMaxBits + 1>;
constexpr auto kSse2Pack = pack_table(Widths{});
// The outer index is static_cast<size_t>(Post), so the row order here must match the enum's order
// None, PlusOne, Deltas, StrictDeltas.
constexpr std::array<std::array<UnpackFn, kCodecMaxBits + 1>, 4> kSse2Unpack = {
    unpack_table<Post::None>(Widths{}), unpack_table<Post::PlusOne>(Widths{}),
    unpack_table<Post::Deltas>(Widths{}), unpack_table<Post::StrictDeltas>(Widths{})};

#endif

}  // namespace

BlockCodecPath best_block_codec_path() {
#if VANTREL_HAVE_SSE2
  return BlockCodecPath::Sse2;
#else
  return BlockCodecPath::Scalar;
#endif
}

uint8_t block_num_bits(std::span<const uint32_t, kCodecBlockLen> values) {
  uint32_t all = 0;
  // The OR has the same highest set bit as the largest value; for example, 5 | 2 = 7, and both 5
  // and 7 have width 3.
  for (uint32_t v : values) all |= v;
  return static_cast<uint8_t>(std::bit_width(all));
}

BlockCodec128::BlockCodec128(BlockCodecPath path) : path_(path) {
#if !VANTREL_HAVE_SSE2
  // A build without SSE2 forces the scalar path, so a codec asked for Sse2 reports and runs
  // Scalar.
  path_ = BlockCodecPath::Scalar;
#endif
}

size_t BlockCodec128::pack(std::span<const uint32_t, kCodecBlockLen> values, uint8_t bits,
                           uint8_t* out) const {
  // Checked before indexing kSse2Pack, which holds widths 0 to 32 only.
  VANTREL_ASSERT(bits <= kCodecMaxBits, "assertion failed: num_bits <= 32");
#if VANTREL_HAVE_SSE2
  if (path_ == BlockCodecPath::Sse2) {
    kSse2Pack[bits](values.data(), out);
    return packed_block_len(bits);
  }
#endif
  scalar_pack(values.data(), bits, out);
  return packed_block_len(bits);
}

uint8_t BlockCodec128::pack_auto(std::span<const uint32_t, kCodecBlockLen> values,
                                 uint8_t* out) const {
  const uint8_t bits = block_num_bits(values);
  pack(values, bits, out);
  return bits;
}

uint8_t BlockCodec128::pack_strict_deltas(uint32_t prev,
                                          std::span<const uint32_t, kCodecBlockLen> docs,
                                          uint8_t* out) const {
  uint32_t deltas[kCodecBlockLen];
  for (size_t i = 0; i < kCodecBlockLen; ++i) {
    // u32 arithmetic: with prev = kNoPrevDoc, doc - 0xFFFFFFFF - 1 wraps to doc. For a later
    // block, 200 - 127 - 1 gives 72.
    deltas[i] = docs[i] - prev - 1;
    prev = docs[i];
  }
  return pack_auto(deltas, out);
}

uint8_t BlockCodec128::pack_minus_one(std::span<const uint32_t, kCodecBlockLen> values,
                                      uint8_t* out) const {
  uint32_t reduced[kCodecBlockLen];
  for (size_t i = 0; i < kCodecBlockLen; ++i) reduced[i] = values[i] - 1;
  return pack_auto(reduced, out);
}

namespace {

size_t unpack_with(BlockCodecPath path, Post post, uint32_t prev, std::span<const uint8_t> in,
                   uint8_t bits, std::span<uint32_t, kCodecBlockLen> out) {
  check_block(in, bits);
#if VANTREL_HAVE_SSE2
  if (path == BlockCodecPath::Sse2) {
    // Post doubles as the row of kSse2Unpack, and prev seeds the carry.
    kSse2Unpack[static_cast<size_t>(post)][bits](in.data(), out.data(), prev);
    return packed_block_len(bits);
  }
#endif
  scalar_unpack(in.data(), bits, out.data());
  // The scalar path unpacks first and applies the post step in a second pass over the same 128
  // values.
  scalar_post(post, prev, out.data());
  return packed_block_len(bits);
}

}  // namespace

size_t BlockCodec128::unpack(std::span<const uint8_t> in, uint8_t bits,
                             std::span<uint32_t, kCodecBlockLen> out) const {
  return unpack_with(path_, Post::None, 0, in, bits, out);
}

size_t BlockCodec128::unpack_strict_deltas(uint32_t prev, std::span<const uint8_t> in, uint8_t bits,
                                           std::span<uint32_t, kCodecBlockLen> out) const {
  return unpack_with(path_, Post::StrictDeltas, prev, in, bits, out);
}

size_t BlockCodec128::unpack_deltas(uint32_t prev, std::span<const uint8_t> in, uint8_t bits,
                                    std::span<uint32_t, kCodecBlockLen> out) const {
  return unpack_with(path_, Post::Deltas, prev, in, bits, out);
}

size_t BlockCodec128::unpack_plus_one(std::span<const uint8_t> in, uint8_t bits,
                                      std::span<uint32_t, kCodecBlockLen> out) const {
  return unpack_with(path_, Post::PlusOne, 0, in, bits, out);
}

}  // namespace vantrel
