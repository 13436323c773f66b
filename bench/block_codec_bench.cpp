// Decode throughput of the 128-integer postings block codec: doc-id blocks with the minus-one
// deltas undone in the same pass (what every postings cursor does per block), plain unpack, and
// packing, on the SSE2 and scalar paths, by width.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "engine/bitpacker/block_codec128.h"

namespace {

using vantrel::BlockCodec128;
using vantrel::BlockCodecPath;
using vantrel::kCodecBlockLen;

// 1,024 blocks: the packed data stays in cache, so this measures the codec, not memory.
constexpr size_t kNumBlocks = 1024;

struct PackedDocs {
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> widths;
  std::vector<uint32_t> last_docs;
};

// Increasing doc ids whose minus-one deltas are below 2^bits, so every block packs at `bits`.
PackedDocs packed_docs(uint32_t bits) {
  std::mt19937 rng(bits);
  const BlockCodec128 codec;
  PackedDocs out;
  uint32_t doc = vantrel::kNoPrevDoc;
  uint32_t prev = vantrel::kNoPrevDoc;
  const uint32_t mask = bits == 0 ? 0 : (bits >= 32 ? ~0u : (1u << bits) - 1);
  for (size_t b = 0; b < kNumBlocks; ++b) {
    uint32_t docs[kCodecBlockLen];
    for (auto& d : docs) d = doc += (rng() & mask) + 1;  // wraps at wide widths; fine for timing
    uint8_t buf[512];
    out.widths.push_back(codec.pack_strict_deltas(prev, docs, buf));
    out.bytes.insert(out.bytes.end(), buf, buf + 16 * out.widths.back());
    out.last_docs.push_back(prev);
    prev = docs[kCodecBlockLen - 1];
  }
  return out;
}

void BM_UnpackDocs(benchmark::State& state, BlockCodecPath path) {
  const PackedDocs data = packed_docs(static_cast<uint32_t>(state.range(0)));
  const BlockCodec128 codec(path);
  uint32_t out[kCodecBlockLen];
  for (auto _ : state) {
    size_t at = 0;
    for (size_t b = 0; b < kNumBlocks; ++b) {
      at += codec.unpack_strict_deltas(data.last_docs[b], std::span(data.bytes).subspan(at),
                                       data.widths[b], out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNumBlocks * kCodecBlockLen));
}

void BM_Unpack(benchmark::State& state, BlockCodecPath path) {
  const PackedDocs data = packed_docs(static_cast<uint32_t>(state.range(0)));
  const BlockCodec128 codec(path);
  uint32_t out[kCodecBlockLen];
  for (auto _ : state) {
    size_t at = 0;
    for (size_t b = 0; b < kNumBlocks; ++b) {
      at += codec.unpack(std::span(data.bytes).subspan(at), data.widths[b], out);
      benchmark::DoNotOptimize(out);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNumBlocks * kCodecBlockLen));
}

void BM_PackDocs(benchmark::State& state, BlockCodecPath path) {
  const uint32_t bits = static_cast<uint32_t>(state.range(0));
  std::mt19937 rng(bits);
  const uint32_t mask = bits == 0 ? 0 : (bits >= 32 ? ~0u : (1u << bits) - 1);
  std::vector<uint32_t> docs(kNumBlocks * kCodecBlockLen);
  uint32_t doc = vantrel::kNoPrevDoc;
  for (auto& d : docs) d = doc += (rng() & mask) + 1;
  const BlockCodec128 codec(path);
  uint8_t out[512];
  for (auto _ : state) {
    uint32_t prev = vantrel::kNoPrevDoc;
    for (size_t b = 0; b < kNumBlocks; ++b) {
      std::span<const uint32_t, kCodecBlockLen> block(docs.data() + b * kCodecBlockLen,
                                                      kCodecBlockLen);
      benchmark::DoNotOptimize(codec.pack_strict_deltas(prev, block, out));
      prev = block[kCodecBlockLen - 1];
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNumBlocks * kCodecBlockLen));
}

void widths(benchmark::internal::Benchmark* b) {
  for (int bits : {0, 1, 3, 5, 8, 12, 16, 24, 32}) b->Arg(bits);
}

BENCHMARK_CAPTURE(BM_UnpackDocs, sse2, BlockCodecPath::Sse2)->Apply(widths);
BENCHMARK_CAPTURE(BM_UnpackDocs, scalar, BlockCodecPath::Scalar)->Apply(widths);
BENCHMARK_CAPTURE(BM_Unpack, sse2, BlockCodecPath::Sse2)->Apply(widths);
BENCHMARK_CAPTURE(BM_Unpack, scalar, BlockCodecPath::Scalar)->Apply(widths);
BENCHMARK_CAPTURE(BM_PackDocs, sse2, BlockCodecPath::Sse2)->Apply(widths);
BENCHMARK_CAPTURE(BM_PackDocs, scalar, BlockCodecPath::Scalar)->Apply(widths);

}  // namespace

BENCHMARK_MAIN();
