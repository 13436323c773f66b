// The codec choice for a u64 value list: one pass gathers `ColumnStats` and feeds an estimator
// per candidate codec; the smallest estimate wins (ties keep the earlier candidate), its
// CodecType byte is written, and a second pass writes its payload. Column values choose between
// Bitpacked and BlockwiseLinear, multivalued start offsets between Bitpacked and Linear.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "engine/columnar/column_values/u64_codecs.h"

namespace vantrel {

inline constexpr CodecType kColumnValuesCodecs[] = {CodecType::Bitpacked,
                                                    CodecType::BlockwiseLinear};
inline constexpr CodecType kStartOffsetCodecs[] = {CodecType::Bitpacked, CodecType::Linear};

// One candidate codec's view of the first pass.
class CodecEstimator {
 public:
  virtual ~CodecEstimator() = default;
  virtual void collect(uint64_t value) = 0;
  // collect() on every value of `values`, in order, without a virtual call per value.
  virtual void collect_all(std::span<const uint64_t> values) = 0;
  virtual void finalize() = 0;
  // The payload size the codec would write; nothing when the codec cannot store the list.
  virtual std::optional<uint64_t> estimate(const ColumnStats& stats) const = 0;
  virtual IoResult<void> serialize(const ColumnStats& stats, const ReplaySource<uint64_t>& values,
                                   Write& out) const = 0;
  virtual IoResult<void> serialize(const ColumnStats& stats, std::span<const uint64_t> values,
                                   Write& out) const = 0;
};

std::unique_ptr<CodecEstimator> make_codec_estimator(CodecType codec);

// Writes [CodecType byte][payload] of the best codec of `codecs` for `values`. No candidate
// answering is InvalidData "No available applicable codec." (nothing written).
IoResult<void> serialize_u64_values(const ReplaySource<uint64_t>& values,
                                    std::span<const CodecType> codecs, Write& out);
IoResult<void> serialize_u64_values(std::span<const uint64_t> values,
                                    std::span<const CodecType> codecs, Write& out);

}  // namespace vantrel
