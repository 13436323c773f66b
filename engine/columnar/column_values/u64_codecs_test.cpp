/*
 * Tests the u64 value codecs end to end. Each list goes through `serialize_u64_values`, which
 * picks a codec among those allowed; the bytes are reopened with `open_u64_values` and compared
 * with the vector they came from. The helpers `serialize`, `open` and `brute_force` are shared by
 * every test, and `brute_force` is the reference for range queries. The tests pin exact bytes,
 * line training, the codec choice and its estimates, and every codec over many shapes and sizes.
 * They also cover the mapped types, panics on caller errors, open errors with their kinds and
 * messages, and damaged bytes. Random lists come from seeded mt19937_64 engines, so each run sees
 * the same data.
 */
#include "engine/columnar/column_values/u64_codecs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>

#include "engine/columnar/column_values/u64_serializer.h"
#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Writes a whole list, CodecType byte included, letting the serializer choose only among `codecs`.
// A failed write is recorded through EXPECT and the bytes written so far are still returned, so
// callers see a mismatch rather than a crash.
std::vector<uint8_t> serialize(const std::vector<uint64_t>& values,
                               std::span<const CodecType> codecs = kColumnValuesCodecs) {
  std::vector<uint8_t> bytes;
  VecWriter writer(bytes);
  auto r = serialize_u64_values(std::span<const uint64_t>(values), codecs, writer);
  EXPECT_TRUE(r.has_value());
  return bytes;
}

// Copies the bytes into SharedBytes and opens them as a u64 column; on error it records the
// message and returns nullptr, so callers ASSERT_TRUE before use.
SharedColumnValues<uint64_t> open(const std::vector<uint8_t>& bytes) {
  auto r = open_u64_values<uint64_t>(SharedBytes::copy_of(bytes));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : nullptr;
}

// Reference for `row_ids_in_value_range`: positions at or past the list's end are dropped, and low
// above high gives nothing. Example: values {5, 9, 2}, low 2, high 5, start 0, end 10 give {0, 2}.
std::vector<uint32_t> brute_force(const std::vector<uint64_t>& values, uint64_t low, uint64_t high,
                                  uint32_t start, uint32_t end) {
  std::vector<uint32_t> out;
  for (uint32_t p = start; p < std::min<size_t>(end, values.size()); ++p) {
    if (low <= values[p] && values[p] <= high) out.push_back(p);
  }
  return out;
}

TEST(U64Codecs, GoldenBytes) {
  struct Case {
    std::vector<uint64_t> values;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      // (min 0, gcd 1, amplitude 0, 0 values): Bitpacked estimates 4 against 8.
      {{}, {0x00, 0x80, 0x81, 0x80, 0x80}},
      // min 10, gcd 10, amplitude 2, 3 values; packed 0, 1, 2 at 2 bits.
      {{10, 20, 30}, {0x00, 0x8A, 0x8A, 0x82, 0x83, 0x24}},
      // All equal: no gcd seen, written as 1; width 0, the header alone.
      {{7, 7, 7}, {0x00, 0x87, 0x81, 0x80, 0x83}},
      // gcd 6, amplitude 2.
      {{3, 9, 15}, {0x00, 0x83, 0x86, 0x82, 0x83, 0x24}},
  };
  // Serializing must give exactly the golden bytes, and those bytes must read back the same way
  // through bulk collection and through iteration.
  for (const Case& c : cases) {
    EXPECT_EQ(serialize(c.values), c.bytes);
    auto values = open(c.bytes);
    ASSERT_TRUE(values);
    EXPECT_EQ(collect_values(*values), c.values);
    std::vector<uint64_t> iterated;
    for (uint64_t v : values->iter_values()) iterated.push_back(v);
    EXPECT_EQ(iterated, c.values);
  }
}

TEST(U64Codecs, TrainLine) {
  // A fall of 2 over one step: complement of 2 * 2^32; residuals 0 and 1.
  std::vector<uint64_t> falling{5, 3};
  // The residuals 0 and 1 follow from the line value wrapping down from 5 at position 0 to 2 at
  // position 1, below the stored 3.
  Line line = train_line(falling);
  EXPECT_EQ(line.slope, 0xFFFFFFFDFFFFFFFFull);
  EXPECT_EQ(line.intercept, 5u);
  EXPECT_EQ(line.eval(1), 2u);

  EXPECT_EQ(train_line(std::vector<uint64_t>{42}), (Line{0, 0}));
  // A rise of 2^32 or more gives no slope; the residuals carry it.
  std::vector<uint64_t> steep{0, uint64_t{1} << 32};
  EXPECT_EQ(train_line(steep).slope, 0u);

  // An exact line is found exactly.
  std::vector<uint64_t> exact;
  for (uint64_t i = 0; i < 100; ++i) exact.push_back(1000 + 3 * i);
  Line fit = train_line(exact);
  // The subtraction is unsigned, so this passes only if every residual is 0 or 1: the fitted line
  // never rises above a value and stays within one of it.
  for (uint32_t i = 0; i < 100; ++i) EXPECT_LE(exact[i] - fit.eval(i), 1u) << i;
}

TEST(U64Codecs, LinearNeedsFiveHundredTwelveValues) {
  // Builds an almost exact rising line, with residual i % 3, and returns the first output byte,
  // which is the CodecType chosen from the start-offset set.
  auto codec_of = [](size_t n) {
    std::vector<uint64_t> values;
    for (size_t i = 0; i < n; ++i) values.push_back(1'000'000 + 1000 * i + (i % 3));
    return serialize(values, kStartOffsetCodecs).at(0);
  };
  EXPECT_EQ(codec_of(511), 0);  // Linear not applicable
  // From 512 values on, Linear is smaller than Bitpacked for this list and is chosen.
  EXPECT_EQ(codec_of(512), 1);
}

TEST(U64Codecs, TiesKeepTheEarlierCodec) {
  // Search small lists for equal estimates of Bitpacked and BlockwiseLinear; Bitpacked must win.
  int ties = 0;
  std::mt19937_64 rng(5);
  // Each round builds a short list of multiples of a power-of-two step with an optional trend, so
  // both codecs often give small and equal estimates.
  for (int round = 0; round < 1500; ++round) {
    const uint64_t n = 1 + rng() % 200;
    const uint64_t step = uint64_t{1} << (rng() % 20);
    const uint64_t spread = 1 + rng() % 64;
    const uint64_t trend = rng() % 8;
    {
      std::vector<uint64_t> values;
      for (uint64_t i = 0; i < n; ++i) values.push_back(step * (trend * i + rng() % spread));
      // The estimators are fed the same way as the serializer feeds them: every value collected,
      // then finalize, then estimate against the list's statistics.
      StatsCollector stats;
      auto bitpacked = make_codec_estimator(CodecType::Bitpacked);
      auto blockwise = make_codec_estimator(CodecType::BlockwiseLinear);
      for (uint64_t v : values) {
        stats.collect(v);
        bitpacked->collect(v);
        blockwise->collect(v);
      }
      bitpacked->finalize();
      blockwise->finalize();
      const auto a = bitpacked->estimate(stats.stats());
      const auto b = blockwise->estimate(stats.stats());
      const uint8_t chosen = serialize(values).at(0);
      // BlockwiseLinear may win only with a strictly smaller estimate; on equal estimates the
      // serializer keeps Bitpacked.
      EXPECT_EQ(chosen, *b < *a ? 2 : 0) << n << " " << step;
      ties += *a == *b;
    }
  }
  // At least one tie must occur, or the tie rule is never exercised.
  EXPECT_GT(ties, 0);
}

TEST(U64Codecs, EstimatorsAgreeWithTheBytesWritten) {
  std::mt19937_64 rng(7);
  for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
    // 512 is the smallest list Linear accepts; 1000 and 1537 end in a partial block of
    // BlockwiseLinear.
    for (size_t n : {512, 1000, 1537}) {
      std::vector<uint64_t> values;
      for (size_t i = 0; i < n; ++i) values.push_back(50 * i + rng() % 40);
      const CodecType only[] = {codec};
      auto bytes = serialize(values, only);
      auto estimator = make_codec_estimator(codec);
      StatsCollector stats;
      for (uint64_t v : values) {
        stats.collect(v);
        estimator->collect(v);
      }
      estimator->finalize();
      auto estimate = estimator->estimate(stats.stats());
      ASSERT_TRUE(estimate);
      if (codec != CodecType::BlockwiseLinear) {
        // For Bitpacked and Linear the estimate is the exact payload size, one byte less than the
        // output, which also holds the CodecType byte; the BlockwiseLinear estimate is not
        // compared to its size.
        EXPECT_EQ(*estimate + 1, bytes.size()) << static_cast<int>(codec) << " " << n;
      }
      EXPECT_EQ(collect_values(*open(bytes)), values);
    }
  }
}

// Model test: every codec over lists of several shapes, sizes at the block edges, gcds and values
// near 2^64, against the vector they came from.
TEST(U64Codecs, EveryCodecMatchesItsModel) {
  std::mt19937_64 rng(0xC0DEC);
  const uint64_t kTop = std::numeric_limits<uint64_t>::max();
  // Shape 7 falls to the default and gives a constant list of 42.
  auto make = [&](int shape, size_t n) {
    std::vector<uint64_t> v(n);
    for (size_t i = 0; i < n; ++i) {
      switch (shape) {
        case 0:
          v[i] = rng() % 1000;
          break;  // small
        case 1:
          v[i] = 1'000'000 + 7 * (rng() % 5000);
          break;  // gcd 7
        case 2:
          v[i] = kTop - rng() % 300;
          break;  // near 2^64
        case 3:
          v[i] = 3 * i + rng() % 2;
          break;  // rising line
        case 4:
          v[i] = kTop - 5 * i;
          break;  // falling, gcd 5
        case 5:
          v[i] = rng();
          break;  // full width
        case 6:
          v[i] = (i % 2) ? kTop : 0;
          break;  // extremes
        default:
          v[i] = 42;
      }
    }
    return v;
  };
  for (CodecType codec : {CodecType::Bitpacked, CodecType::Linear, CodecType::BlockwiseLinear}) {
    for (int shape = 0; shape <= 7; ++shape) {
      // Sizes cover the empty list, tiny lists, both sides of one block of 512, and 5120, exactly
      // ten blocks.
      for (size_t n : {0, 1, 2, 511, 512, 513, 1024, 5119, 5120}) {
        // Linear is never chosen below 512 values, so those sizes are skipped for it.
        if (codec == CodecType::Linear && n < 512) continue;
        auto values = make(shape, n);
        const CodecType only[] = {codec};
        auto bytes = serialize(values, only);
        // Allowing a single codec forces the first byte, so the reader under test is known.
        ASSERT_EQ(bytes.at(0), static_cast<uint8_t>(codec));
        auto column = open(bytes);
        ASSERT_TRUE(column);
        SCOPED_TRACE(testing::Message()
                     << "codec " << int(codec) << " shape " << shape << " n " << n);
        ASSERT_EQ(column->num_values(), n);
        EXPECT_EQ(collect_values(*column), values);
        // An empty list has no element to compare its min and max against.
        if (n > 0) {
          EXPECT_EQ(column->min_value(), *std::min_element(values.begin(), values.end()));
          EXPECT_EQ(column->max_value(), *std::max_element(values.begin(), values.end()));
        }
        std::vector<uint32_t> positions;
        // Up to 50 random positions, repeats allowed, exercise the batched read including its
        // unrolled loop of four and its tail.
        for (size_t k = 0; k < std::min<size_t>(n, 50); ++k) positions.push_back(rng() % n);
        std::vector<uint64_t> batch(positions.size());
        column->values_at(positions, batch);
        for (size_t k = 0; k < positions.size(); ++k) EXPECT_EQ(batch[k], values[positions[k]]);
        // Queries 0 to 3 use bounds drawn from stored values, query 4 puts low one above high,
        // query 5 opens the range up to the largest u64.
        for (int q = 0; q < 6 && n > 0; ++q) {
          uint64_t a = values[rng() % n];
          uint64_t b = values[rng() % n];
          // Lowering kTop first keeps b + 1 from wrapping to 0, which would make low lie below
          // high.
          if (q == 4 && b == kTop) b = kTop - 1;
          if (q == 4) a = b + 1;  // low above high
          if (q == 5) b = kTop;   // open upwards
          const uint64_t low = std::min(a, b), high = std::max(a, b);
          // start ranges over [0, n] and end may pass n by up to n + 9, so every reader must clamp
          // the end to the list length.
          const uint32_t start = static_cast<uint32_t>(rng() % (n + 1));
          const uint32_t end = static_cast<uint32_t>(start + rng() % (n + 10));  // may pass n
          std::vector<uint32_t> got;
          // Query 4 passes its bounds unsorted, so the reader itself sees low above high.
          column->row_ids_in_value_range(q == 4 ? a : low, q == 4 ? b : high, start, end, got);
          EXPECT_EQ(got,
                    q == 4 ? std::vector<uint32_t>{} : brute_force(values, low, high, start, end));
        }
      }
    }
  }
}

TEST(U64Codecs, BlockwiseLinearLastBlockOfOneValue) {
  std::vector<uint64_t> values;
  // 513 values fill one block of 512 and leave a last block holding one value.
  for (uint64_t i = 0; i < 513; ++i) values.push_back(100 + 2 * i);
  const CodecType only[] = {CodecType::BlockwiseLinear};
  auto bytes = serialize(values, only);
  // The reader is opened on the payload alone, so the CodecType byte is sliced off.
  auto reader = open_blockwise_linear_values(SharedBytes::copy_of(bytes).slice_from(1));
  ASSERT_TRUE(reader);
  ASSERT_EQ(reader->blocks().size(), 2u);
  EXPECT_EQ(reader->blocks()[1].line, (Line{0, 0}));
  // The lone value must still be found at its block's data offset after the block's line is added
  // back.
  EXPECT_EQ(reader->get(512), values[512]);
}

TEST(U64Codecs, WidthSixtyFourIsWrittenAndRead) {
  // min 0 and gcd 1 give an amplitude of 2^57, which needs 58 bits; widths between 56 and 64 are
  // not allowed, so the list is packed at 64.
  std::vector<uint64_t> values{0, uint64_t{1} << 57, 3};
  auto bytes = serialize(values);
  auto reader = open_bitpacked_values(SharedBytes::copy_of(bytes).slice_from(1));
  ASSERT_TRUE(reader);
  EXPECT_EQ(bits_for(reader->stats().amplitude()), 64);
  EXPECT_EQ(collect_values(*open(bytes)), values);
}

TEST(U64Codecs, MappedTypes) {
  // Writes the codes as u64 values and opens them as T, so only the mapping differs from the other
  // tests.
  auto open_as = [](const std::vector<uint64_t>& codes, auto tag) {
    using T = decltype(tag);
    std::vector<uint8_t> bytes;
    VecWriter w(bytes);
    EXPECT_TRUE(serialize_u64_values(std::span<const uint64_t>(codes), kColumnValuesCodecs, w));
    return *open_u64_values<T>(SharedBytes::copy_of(bytes));
  };
  {
    std::vector<uint64_t> codes;
    for (int64_t v : {int64_t{-5}, int64_t{0}, int64_t{7}})
      codes.push_back(ValueMapping<int64_t>::to_code(v));
    auto column = open_as(codes, int64_t{});
    EXPECT_EQ(column->min_value(), -5);
    EXPECT_EQ(column->max_value(), 7);
    std::vector<uint32_t> out;
    // The range [-1, 7] matches 0 and 7 at positions 1 and 2, which holds only if the int64 codes
    // keep signed order.
    column->row_ids_in_value_range(-1, 7, 0, 3, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2}));
  }
  {
    EXPECT_EQ(ValueMapping<int64_t>::to_code(-1), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(ValueMapping<double>::to_code(0.0), 0x8000000000000000ull);
    EXPECT_EQ(ValueMapping<double>::to_code(-0.0), 0x7FFFFFFFFFFFFFFFull);
    EXPECT_EQ(ValueMapping<double>::to_code(1.0), 0xBFF0000000000000ull);
    EXPECT_EQ(ValueMapping<double>::to_code(-1.0), 0x400FFFFFFFFFFFFFull);
    // -0.0 and 0.0 get distinct codes with -0.0 the lower one, so the range [-0.0, -0.0] below
    // matches only position 0.
    std::vector<uint64_t> codes{ValueMapping<double>::to_code(-0.0),
                                ValueMapping<double>::to_code(0.0),
                                ValueMapping<double>::to_code(-1.5)};
    auto column = open_as(codes, double{});
    // The sign of -0.0 must survive the round trip through its code.
    EXPECT_TRUE(std::signbit(column->value_at(0)));
    EXPECT_EQ(column->min_value(), -1.5);
    std::vector<uint32_t> out;
    column->row_ids_in_value_range(-0.0, -0.0, 0, 3, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0}));
  }
  {
    auto column = open_as({0, 1, 1, 0}, bool{});
    // The output starts non-empty and must come back empty from the reversed range, so for this
    // list the call replaces the output rather than appending.
    std::vector<uint32_t> out{99};
    column->row_ids_in_value_range(true, false, 0, 4, out);
    EXPECT_TRUE(out.empty());
    column->row_ids_in_value_range(false, true, 0, 4, out);
    EXPECT_EQ(out, (std::vector<uint32_t>{0, 1, 2, 3}));
  }
  {
    auto column = open_as({ValueMapping<DateTime>::to_code(DateTime{-1500})}, DateTime{});
    // A negative DateTime must keep its sign through its code.
    EXPECT_EQ(column->value_at(0).nanos, -1500);
  }
}

TEST(U64Codecs, CallerErrorsPanic) {
  auto column = open(serialize({1, 2, 3}));
  std::vector<uint32_t> positions{0, 1};
  std::vector<uint64_t> out(3);
  // Two positions with an output of three fail the batch length check and panic instead of
  // reading.
  EXPECT_THROW(column->values_at(positions, out), Panic);
  std::vector<uint64_t> none;
  column->values_from(1, none);  // reads nothing
}

TEST(U64Codecs, OpenErrors) {
  struct Case {
    std::vector<uint8_t> bytes;
    IoErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {{}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{3}, IoErrorKind::InvalidData, "Failed to read codec type"},
      {{0, 0x80, 0x80}, IoErrorKind::InvalidData, "GCD of 0 is forbidden"},
      {{0, 0x80, 0x81, 0x80}, IoErrorKind::InvalidData, "Reach end of buffer while reading VInt"},
      // 3 values of 2 bits need one byte.
      {{0, 0x8A, 0x8A, 0x82, 0x83},
       IoErrorKind::InvalidData,
       "Packed values shorter than their count"},
      // A value count beyond 32 bits.
      {{0, 0x80, 0x81, 0x80, 0x00, 0x00, 0x00, 0x00, 0x90},
       IoErrorKind::InvalidData,
       "Value count beyond 32 bits"},
      // Linear without its width byte, then with width 60.
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80},
       IoErrorKind::UnexpectedEof,
       "failed to fill whole buffer"},
      {{1, 0x80, 0x81, 0x80, 0x80, 0x80, 0x80, 60},
       IoErrorKind::InvalidData,
       "Invalid bit width 60"},
      // BlockwiseLinear with a metadata length beyond the payload.
      {{2, 0x80, 0x81, 0x80, 0x81, 0x09, 0, 0, 0},
       IoErrorKind::InvalidData,
       "Block metadata length beyond its bytes"},
  };
  for (const Case& c : cases) {
    // Each case goes through the full open, codec byte first, and must fail with the exact kind
    // and message.
    auto r = open_u64_values<uint64_t>(SharedBytes::copy_of(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
  }
}

// Every single-byte change and every truncation of small lists opens with an error or reads
// without leaving its bytes (the sanitizers watch).
TEST(U64Codecs, DamagedBytesNeverCrash) {
  std::vector<std::vector<uint8_t>> lists;
  std::vector<uint64_t> rising;
  for (uint64_t i = 0; i < 600; ++i) rising.push_back(i * 3 + (i % 5));
  const CodecType linear[] = {CodecType::Linear};
  const CodecType blockwise[] = {CodecType::BlockwiseLinear};
  // One short list under the default choice, one Linear list of 600 values, and one
  // BlockwiseLinear list of 520 values, a full block plus a partial one.
  lists.push_back(serialize({10, 20, 30, 70, 5}));
  lists.push_back(serialize(rising, linear));
  lists.push_back(
      serialize(std::vector<uint64_t>(rising.begin(), rising.begin() + 520), blockwise));
  for (const auto& original : lists) {
    // Opening may fail; if it succeeds, every value is read and a full range query runs with an
    // end past the list, so any read outside the bytes shows up.
    auto exercise = [](const std::vector<uint8_t>& bytes) {
      auto r = open_u64_values<uint64_t>(SharedBytes::copy_of(bytes));
      if (!r) return;
      const auto& c = **r;
      for (uint32_t p = 0; p < c.num_values(); ++p) (void)c.value_at(p);
      std::vector<uint32_t> out;
      c.row_ids_in_value_range(c.min_value(), c.max_value(), 0, c.num_values() + 5, out);
    };
    // Every proper prefix, the empty one included, is opened.
    for (size_t len = 0; len < original.size(); ++len) {
      exercise(std::vector<uint8_t>(original.begin(), original.begin() + len));
    }
    // Only the first bytes of long lists hold headers; the rest is packed data, where any
    // value is valid, so every byte is flipped in short lists and a sample in long ones.
    for (size_t i = 0; i<original.size(); i += original.size()> 200 ? 7 : 1) {
      // Flipping the low bit, the high bit and all bits of a byte.
      for (uint8_t x : {0x01, 0x80, 0xFF}) {
        auto bytes = original;
        bytes[i] ^= x;
        exercise(bytes);
      }
    }
    // Every value of the header bytes and of the block metadata at the end.
    for (size_t i = 0; i < original.size();
         i = (i == 11 && original.size() > 40) ? original.size() - 16 : i + 1) {
      // Long lists try every fifth byte value to keep the run short.
      for (int b = 0; b<256; b += original.size()> 40 ? 5 : 1) {
        auto bytes = original;
        bytes[i] = static_cast<uint8_t>(b);
        exercise(bytes);
      }
    }
  }
}

}  // namespace
}  // namespace vantrel
