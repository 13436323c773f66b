/*
 * Picks and writes a codec for a list of u64 values. Each candidate codec gets an estimator
 * object, and every value is fed to all of them and to a `StatsCollector` in one pass. The
 * estimators are then finalized and asked for a byte size against the gathered stats. The cheapest
 * one writes its code byte and then its payload in a second pass. The calls must come in the order
 * collect, finalize, estimate, serialize, because `LinearEstimator` and `BlockwiseLinearEstimator`
 * only complete their state in `finalize`, and `LinearEstimator::serialize` uses the line it built
 * while collecting.
 */
#include "engine/columnar/column_values/u64_serializer.h"

#include <cmath>
#include <limits>
#include <vector>

#include "engine/common/vint.h"

namespace vantrel {

namespace {

// Rounds the total bit count up to whole bytes, so 10 values of 3 bits make 30 bits and (30 + 7) /
// 8 = 4 bytes.
uint64_t packed_bytes(uint64_t num_values, uint32_t num_bits) {
  return (num_values * num_bits + 7) / 8;
}

// Keeps no per-value state, so its collect and finalize methods do nothing. The estimate comes
// from the stats alone: the stats bytes plus every row packed at the bit width of
// `stats.amplitude()`. For example, 1000 rows at 5 bits add 625 bytes.
class BitpackedEstimator final : public CodecEstimator {
 public:
  void collect(uint64_t) override {}
  void collect_all(std::span<const uint64_t>) override {}
  void finalize() override {}
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override {
    return stats.num_bytes() + packed_bytes(stats.num_rows, bits_for(stats.amplitude()));
  }
  IoResult<void> serialize(const ColumnStats& stats, const ReplaySource<uint64_t>& values,
                           Write& out) const override {
    return serialize_bitpacked(stats, values, out);
  }
  IoResult<void> serialize(const ColumnStats& stats, std::span<const uint64_t> values,
                           Write& out) const override {
    return serialize_bitpacked(stats, values, out);
  }
};

// Fits its line on the first 512 values only, then streams: later values only widen the
// residual range. Residuals are biased by 2^63 - 1 so that negative ones compare unsigned.
class LinearEstimator final : public CodecEstimator {
 public:
  // Values are buffered until the 512th arrives. The line is then trained on the buffer, and the
  // buffered values get their residuals at positions 0 to 511. After that, each value is compared
  // with the line at its own position. A list shorter than 512 values never trains a line, so
  // `estimate` answers nothing.
  void collect(uint64_t value) override {
    if (!line_) {
      buffer_.push_back(value);
      if (buffer_.size() == kFitLen) {
        line_ = train_line(buffer_);
        for (size_t j = 0; j < buffer_.size(); ++j) {
          // The subtraction wraps modulo 2^64, and the bias keeps values below the line from
          // wrapping to huge numbers. A value of 10 against a line value of 12 gives 2^63 - 3, and
          // a value 2 above the line gives 2^63 + 1, so the unsigned order matches the signed one.
          note_residual(buffer_[j] + kBias - line_->eval(static_cast<uint32_t>(j)));
        }
        count_ = kFitLen;
        buffer_.clear();
        // Releases the buffer's storage, since values are never buffered again once `line_` is
        // set.
        buffer_.shrink_to_fit();
      }
      return;
    }
    // `count_` is the position of this value in the list, counting the 512 fitted values.
    note_residual(value + kBias - line_->eval(count_));
    ++count_;
  }
  void collect_all(std::span<const uint64_t> values) override {
    for (uint64_t v : values) collect(v);
  }
  void finalize() override {
    // Moves the line down to the smallest residual, so each value minus the shifted line is its
    // residual minus `min_residual_`, which is at least 0 and at most the range `num_bits` covers.
    // For example, a minimum residual of 2^63 - 3 lowers the intercept by 2. Both `estimate` and
    // `serialize` rely on this having run.
    if (line_) line_->intercept = line_->intercept + min_residual_ - kBias;
  }
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override {
    if (!line_) return std::nullopt;
    // The stats bytes, the varint lengths of slope and intercept, one more fixed byte, and every
    // row packed at the width of the residual range.
    return stats.num_bytes() + vint_len(line_->slope) + vint_len(line_->intercept) + 1 +
           packed_bytes(stats.num_rows, num_bits());
  }
  IoResult<void> serialize(const ColumnStats& stats, const ReplaySource<uint64_t>& values,
                           Write& out) const override {
    // Dereferences `line_`, which is present whenever `estimate` answered. `choose_and_write` only
    // serializes an estimator that answered.
    return serialize_linear(stats, *line_, num_bits(), values, out);
  }
  IoResult<void> serialize(const ColumnStats& stats, std::span<const uint64_t> values,
                           Write& out) const override {
    return serialize_linear(stats, *line_, num_bits(), values, out);
  }

 private:
  static constexpr uint64_t kBias = (uint64_t{1} << 63) - 1;
  static constexpr uint32_t kFitLen = 512;
  void note_residual(uint64_t r) {
    min_residual_ = std::min(min_residual_, r);
    max_residual_ = std::max(max_residual_, r);
  }
  // The bit width of the spread between the smallest and largest biased residual.
  uint8_t num_bits() const { return bits_for(max_residual_ - min_residual_); }

  std::vector<uint64_t> buffer_;
  std::optional<Line> line_;
  // Starts at the largest u64, so the first residual always replaces it.
  uint64_t min_residual_ = std::numeric_limits<uint64_t>::max();
  uint64_t max_residual_ = 0;
  uint32_t count_ = 0;
};

// Works on raw values; the saving of the writer's division by the gcd is estimated at the end.
class BlockwiseLinearEstimator final : public CodecEstimator {
 public:
  // Reserves a full block once. `close_block` clears the vector without freeing it, so later
  // blocks reuse the storage.
  BlockwiseLinearEstimator() { block_.reserve(kBlockwiseLinearBlockLen); }
  void collect(uint64_t value) override {
    block_.push_back(value);
    // Each block is sized up as soon as it is full, so at most one block of values is held at a
    // time.
    if (block_.size() == kBlockwiseLinearBlockLen) close_block();
  }
  void collect_all(std::span<const uint64_t> values) override {
    for (uint64_t v : values) collect(v);
  }
  void finalize() override {
    // Sizes the trailing partial block. Without this call its residuals and metadata would be
    // missing from the estimate.
    if (!block_.empty()) close_block();
  }
  std::optional<uint64_t> estimate(const ColumnStats& stats) const override {
    // The stats bytes, every block's packed residuals and line metadata, and 4 fixed bytes.
    uint64_t size = stats.num_bytes() + residual_bytes_ + metadata_bytes_ + 4;
    if (stats.gcd >= 2) {
      // Each row is assumed to save floor(log2(gcd)) bits. A gcd of 8 over 1000 rows gives 3 ×
      // 1000 × 0.125 = 375 bytes.
      const float log = std::floor(std::log2(static_cast<float>(stats.gcd)));
      const float reduction = log * static_cast<float>(stats.num_rows) * 0.125f;
      uint64_t saved;
      // The negated comparison also sends a NaN reduction to 0.
      if (!(reduction > 0.0f)) {
        saved = 0;
      } else if (reduction >= 18446744073709551616.0f) {
        saved = std::numeric_limits<uint64_t>::max();
      } else {
        saved = static_cast<uint64_t>(reduction);
      }
      // Clamps at zero instead of wrapping when the saving exceeds the estimate.
      size = size > saved ? size - saved : 0;
    }
    return size;
  }
  IoResult<void> serialize(const ColumnStats& stats, const ReplaySource<uint64_t>& values,
                           Write& out) const override {
    return serialize_blockwise_linear(stats, values, out);
  }
  IoResult<void> serialize(const ColumnStats& stats, std::span<const uint64_t> values,
                           Write& out) const override {
    return serialize_blockwise_linear(stats, values, out);
  }

 private:
  // Fits a line to this block only. The block's bit width comes from the largest unsigned
  // difference between each value and the line at its position within the block. The metadata
  // counts the slope's varint, one byte, and the intercept's varint.
  void close_block() {
    const Line line = train_line(block_);
    uint64_t max_residual = 0;
    for (size_t j = 0; j < block_.size(); ++j) {
      max_residual = std::max(max_residual, block_[j] - line.eval(static_cast<uint32_t>(j)));
    }
    residual_bytes_ += packed_bytes(block_.size(), bits_for(max_residual));
    metadata_bytes_ += vint_len(line.slope) + 1 + vint_len(line.intercept);
    block_.clear();
  }

  std::vector<uint64_t> block_;
  uint64_t residual_bytes_ = 0;
  uint64_t metadata_bytes_ = 0;
};

}  // namespace

// Returns nullptr for a value outside the three handled enumerators.
std::unique_ptr<CodecEstimator> make_codec_estimator(CodecType codec) {
  switch (codec) {
    case CodecType::Bitpacked:
      return std::make_unique<BitpackedEstimator>();
    case CodecType::Linear:
      return std::make_unique<LinearEstimator>();
    case CodecType::BlockwiseLinear:
      return std::make_unique<BlockwiseLinearEstimator>();
  }
  return nullptr;
}

namespace {

// The codec choice over a list, whatever holds it: `collect_pass(collector, estimators)` feeds
// every value to both, `write(estimator, stats)` has the winner write its payload.
template <class CollectPass, class WritePass>
IoResult<void> choose_and_write(std::span<const CodecType> codecs, const CollectPass& collect_pass,
                                const WritePass& write, Write& out) {
  // Creates one estimator per candidate, in the order of `codecs`, so index i of `estimators`
  // matches `codecs[i]`.
  std::vector<std::unique_ptr<CodecEstimator>> estimators;
  estimators.reserve(codecs.size());
  for (CodecType codec : codecs) estimators.push_back(make_codec_estimator(codec));

  StatsCollector collector;
  collect_pass(collector, estimators);
  // Finalizes every estimator before any estimate is asked for, since the linear estimators
  // complete their state only here.
  for (auto& estimator : estimators) estimator->finalize();
  const ColumnStats stats = collector.stats();

  std::optional<size_t> best;
  uint64_t best_size = 0;
  for (size_t i = 0; i < estimators.size(); ++i) {
    auto size = estimators[i]->estimate(stats);
    // Estimators that cannot store the list are skipped.
    if (!size) continue;
    if (!best || *size < best_size) {
      best = i;
      best_size = *size;
    }
  }
  // For example, a start-offset list of fewer than 512 values with only Linear as a candidate ends
  // here.
  if (!best) {
    return IoFail(IoError::custom(IoErrorKind::InvalidData, "No available applicable codec."));
  }
  // The code byte is the winning CodecType's own value, written before its payload.
  const uint8_t code = static_cast<uint8_t>(codecs[*best]);
  if (auto r = out.write_all(std::span<const uint8_t>(&code, 1)); !r) return r;
  // The second pass over the values, done by the winner with the stats of the first pass.
  return write(*estimators[*best], stats);
}

}  // namespace

IoResult<void> serialize_u64_values(const ReplaySource<uint64_t>& values,
                                    std::span<const CodecType> codecs, Write& out) {
  return choose_and_write(
      codecs,
      [&](StatsCollector& collector, std::vector<std::unique_ptr<CodecEstimator>>& estimators) {
        // The source is called once with a per-value callback that feeds the collector and every
        // estimator. The same source is then handed to the winner's serialize.
        values([&](uint64_t v) {
          collector.collect(v);
          for (auto& estimator : estimators) estimator->collect(v);
        });
      },
      [&](const CodecEstimator& winner, const ColumnStats& stats) {
        return winner.serialize(stats, values, out);
      },
      out);
}

IoResult<void> serialize_u64_values(std::span<const uint64_t> values,
                                    std::span<const CodecType> codecs, Write& out) {
  return choose_and_write(
      codecs,
      [&](StatsCollector& collector, std::vector<std::unique_ptr<CodecEstimator>>& estimators) {
        // Collecting whole-span lets each estimator take every value through one virtual call.
        collector.collect_all(values);
        for (auto& estimator : estimators) estimator->collect_all(values);
      },
      [&](const CodecEstimator& winner, const ColumnStats& stats) {
        return winner.serialize(stats, values, out);
      },
      out);
}

}  // namespace vantrel
