/*
 * Maps sparse u128 values onto a dense range of u32 codes and bit-packs those codes.
 * `build_compact_space` takes the gaps ("blanks") between sorted distinct values from a max-heap,
 * largest first, and cuts them while the bit saving pays. `compact_space_from_ranges` turns the
 * cut blanks into used ranges numbered with consecutive codes from 1. `write_compact_space_values`
 * packs the codes, then appends metadata and a u32 footer length; `open_compact_space_values`
 * parses and checks them. The reader turns value range searches into code range searches, and
 * `CompactCodeView` exposes the codes themselves as u64 values.
 */
#include "engine/columnar/column_values/compact_space.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/common/endian.h"
#include "engine/common/panic.h"
#include "engine/common/vint.h"

namespace vantrel {

namespace {

// Significant bits of a 128-bit value; for example 2^64 gives 65.
uint32_t bit_width_u128(u128 x) {
  const uint64_t hi = static_cast<uint64_t>(x >> 64);
  if (hi != 0) return 64 + static_cast<uint32_t>(std::bit_width(hi));
  return static_cast<uint32_t>(std::bit_width(static_cast<uint64_t>(x)));
}

// A candidate blank and its number of values.
struct Blank {
  // Inclusive bounds of the unused values.
  U128Range range;
  // Number of values in `range`, that is end - start + 1.
  u128 size;
};

// A binary max-heap by size. Blanks of equal size are not ordered otherwise, so the sift rules
// decide which of them comes out first, and with it the bytes written: keep them exactly.
class BlankHeap {
 public:
  bool empty() const { return data_.empty(); }

  void push(Blank blank) {
    data_.push_back(blank);
    sift_up(data_.size() - 1);
  }

  Blank pop() {
    Blank top = data_.front();
    Blank last = data_.back();
    data_.pop_back();
    if (!data_.empty()) {
      data_[0] = last;
      sift_down_to_bottom();
    }
    return top;
  }

 private:
  // Rises while the parent is strictly smaller.
  void sift_up(size_t pos) {
    Blank hole = data_[pos];
    while (pos > 0) {
      size_t parent = (pos - 1) / 2;
      // An equal parent stops the rise, so equal sizes keep their relative place.
      if (hole.size <= data_[parent].size) break;
      data_[pos] = data_[parent];
      pos = parent;
    }
    data_[pos] = hole;
  }

  // Sinks the root to the bottom through the larger child (the right one on a tie), then lets
  // it rise.
  void sift_down_to_bottom() {
    const size_t end = data_.size();
    Blank hole = data_[0];
    size_t pos = 0;
    size_t child = 1;
    while (child + 1 < end) {
      // On equal sizes the right child is taken, as the comment above requires.
      if (data_[child].size <= data_[child + 1].size) ++child;
      data_[pos] = data_[child];
      pos = child;
      child = 2 * pos + 1;
    }
    // A last node with only a left child is moved up too.
    if (child + 1 == end) {
      data_[pos] = data_[child];
      pos = child;
    }
    data_[pos] = hole;
    // The old last element, now placed at a leaf, rises back to its place.
    sift_up(pos);
  }

  std::vector<Blank> data_;
};

// The index of the last range whose `key` is at most `x`, or none.
template <class Key>
std::optional<size_t> last_at_most(const std::vector<RangeMapping>& ranges, const Key& key) {
  // Binary search over a key that holds for a prefix of `ranges` and fails for the rest.
  size_t lo = 0;
  size_t hi = ranges.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (key(ranges[mid])) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // The key fails already for the first range.
  if (lo == 0) return std::nullopt;
  return lo - 1;
}

}  // namespace

// ---- VInt128 ------------------------------------------------------------------------------------

void write_vint_u128(u128 value, std::vector<uint8_t>& out) {
  // Seven bits per byte, low group first; only the final byte has 0x80 set. For example, 300
  // becomes 0x2C, 0x82.
  while (value >= 128) {
    out.push_back(static_cast<uint8_t>(value & 0x7F));
    value >>= 7;
  }
  out.push_back(static_cast<uint8_t>(value | 0x80));
}

IoResult<void> write_vint_u128(u128 value, Write& out) {
  std::vector<uint8_t> bytes;
  write_vint_u128(value, bytes);
  return out.write_all(bytes);
}

IoResult<u128> read_vint_u128(std::span<const uint8_t>& cursor) {
  u128 result = 0;
  unsigned shift = 0;
  for (size_t i = 0; i < cursor.size(); ++i) {
    const uint8_t b = cursor[i];
    // The guard keeps the shift defined; bits past 128 are dropped.
    if (shift < 128) result |= static_cast<u128>(b & 0x7F) << shift;
    shift += 7;
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return result;
    }
  }
  // On failure the cursor is left empty.
  cursor = cursor.subspan(cursor.size());
  return IoFail(IoError::invalid_data("Reach end of buffer while reading VInt"));
}

// ---- CompactSpace -------------------------------------------------------------------------------

uint8_t CompactSpace::num_bits() const { return static_cast<uint8_t>(std::bit_width(max_code())); }

std::optional<uint32_t> CompactSpace::code_of(u128 value) const {
  auto k = last_at_most(ranges_, [&](const RangeMapping& r) { return r.range.start <= value; });
  // The value falls in a gap after range k, so it has no code.
  if (!k || value > ranges_[*k].range.end) return std::nullopt;
  return ranges_[*k].code_of(value);
}

u128 CompactSpace::value_of(uint32_t code) const {
  if (ranges_.empty()) return 0;
  // Codes past the last one map to the top of the last range.
  if (code > max_code()) return ranges_.back().range.end;
  auto k = last_at_most(ranges_, [&](const RangeMapping& r) { return r.compact_start <= code; });
  // Code 0 lies below the first `compact_start` of 1 and maps to the lowest used value.
  if (!k) return ranges_.front().range.start;
  const RangeMapping& r = ranges_[*k];
  return r.range.start + (code - r.compact_start);
}

CompactSpace compact_space_from_ranges(std::vector<U128Range> blanks) {
  std::sort(blanks.begin(), blanks.end(),
            [](const U128Range& a, const U128Range& b) { return a.start < b.start; });
  std::vector<U128Range> used;
  for (size_t i = 0; i < blanks.size(); ++i) {
    if (i == 0) {
      // Values below the first blank form the first used range.
      if (blanks[0].start > 0) used.push_back({0, blanks[0].start - 1});
      continue;
    }
    const U128Range& prev = blanks[i - 1];
    const U128Range& next = blanks[i];
    VANTREL_ASSERT(prev.end < next.start && prev.end + 1 != next.start,
                   "overlapping or adjacent ranges detected");
    // Blanks are strictly apart, so this range between them is non-empty.
    used.push_back({prev.end + 1, next.start - 1});
  }
  if (!blanks.empty() && blanks.back().end < kU128Max) {
    used.push_back({blanks.back().end + 1, kU128Max});
  }
  // When the blanks leave no used value, a single range holding only 0 is used.
  if (used.empty()) used.push_back({0, 0});
  std::vector<RangeMapping> ranges;
  ranges.reserve(used.size());
  // Codes start at 1. For example, used ranges [0, 9] and [20, 29] get codes 1 to 10 and 11 to 20.
  uint32_t compact_start = 1;
  for (const U128Range& range : used) {
    ranges.push_back({range, compact_start});
    compact_start += static_cast<uint32_t>(range.end - range.start + 1);
  }
  return CompactSpace(std::move(ranges));
}

CompactSpace build_compact_space(std::span<const u128> distinct, uint32_t num_vals) {
  if (distinct.empty()) return compact_space_from_ranges({});
  const u128 min = distinct.front();
  const u128 max = distinct.back();
  // Number of values from min to max inclusive, saturated at `kU128Max` when the values span the
  // whole u128 range.
  u128 amplitude = max - min == kU128Max ? kU128Max : max - min + 1;
  uint32_t amplitude_bits = bit_width_u128(amplitude);

  std::vector<U128Range> cut;
  // Values outside [min, max] are always cut.
  if (min > 0) cut.push_back({0, min - 1});
  if (max < kU128Max) cut.push_back({max + 1, kU128Max});
  const bool cut_outer = !cut.empty();

  BlankHeap heap;
  for (size_t i = 1; i < distinct.size(); ++i) {
    const u128 a = distinct[i - 1];
    const u128 b = distinct[i];
    // Only gaps of at least three missing values become candidates; b - a = 4 gives a blank of
    // size 3.
    if (b - a >= 4) heap.push(Blank{{a + 1, b - 1}, b - a - 1});
  }

  std::vector<U128Range> staged;
  u128 staged_total = 0;
  bool cut_any = false;
  while (!heap.empty()) {
    Blank blank = heap.pop();
    staged.push_back(blank.range);
    staged_total += blank.size;
    const u128 new_amplitude = amplitude - staged_total;
    const uint32_t new_bits = bit_width_u128(new_amplitude);
    // No bit is saved yet, so more blanks are staged and tried together.
    if (new_bits == amplitude_bits) continue;
    // Total bits saved over all values by the narrower width.
    const u128 saved = static_cast<u128>(amplitude_bits - new_bits) * num_vals;
    // Above 32 bits the staged blanks are always cut; otherwise they are cut only when the saving
    // exceeds 36 per staged blank. For example, 100 values saving one bit cut a single blank,
    // since 100 > 36.
    if (amplitude_bits > 32 || static_cast<u128>(36) * staged.size() < saved) {
      cut.insert(cut.end(), staged.begin(), staged.end());
      cut_any = true;
      amplitude = new_amplitude;
      amplitude_bits = new_bits;
      staged.clear();
      staged_total = 0;
    }
  }
  // Codes must fit in a u32, or this panics.
  VANTREL_ASSERT(amplitude_bits <= 32, "assertion failed: amplitude_bits <= 32");
  if (!cut_outer && !cut_any && !staged.empty()) cut.push_back(staged.front());
  return compact_space_from_ranges(std::move(cut));
}

void write_compact_space_ranges(std::span<const RangeMapping> ranges, std::vector<uint8_t>& out) {
  // The range count comes first. Each range is then stored as its gap from the previous end and
  // its width, both as VInt128.
  append_vint(ranges.size(), out);
  u128 previous_end = 0;
  for (const RangeMapping& r : ranges) {
    // For the first range the gap is its start, measured from 0.
    write_vint_u128(r.range.start - previous_end, out);
    write_vint_u128(r.range.end - r.range.start, out);
    previous_end = r.range.end;
  }
}

IoResult<void> write_compact_space_values(const CompactSpace& space, uint32_t num_vals,
                                          const ReplaySource<u128>& values, Write& out) {
  // The width comes from the largest code, which is the last code of the last range.
  const uint8_t num_bits = space.num_bits();
  std::vector<uint8_t> bytes;
  append_vint(num_vals, bytes);
  // These two header bytes are what `open_u128_values` reads before the codec check.
  bytes.push_back(kU128CodecCompactSpace);

  BitPacker packer;
  bool all_coded = true;
  std::optional<u128> min_value;
  std::optional<u128> max_value;
  IoResult<void> written;
  // This is the second replay of `values`; the first one built the space.
  values([&](u128 v) {
    if (!min_value || v < *min_value) min_value = v;
    if (!max_value || v > *max_value) max_value = v;
    auto code = space.code_of(v);
    // A value with no code is only recorded here; replay continues and the error is returned
    // afterwards.
    if (!code) {
      all_coded = false;
      return;
    }
    packer.write(*code, num_bits, bytes);
    // Bytes are flushed every 64 KiB. After one failed write no more writes are attempted, and the
    // error is returned after the replay.
    if (bytes.size() >= (1 << 16) && written) {
      written = out.write_all(bytes);
      bytes.clear();
    }
  });
  if (!written) return written;
  if (!all_coded) {
    return IoFail(IoError::invalid_data("Could not convert value to compact_space. This is a bug."));
  }
  // The max value must reach the max code, otherwise `num_bits` could be too narrow.
  if (max_value) {
    VANTREL_ASSERT(space.code_of(*max_value) == space.max_code(),
                   "could not convert max value to compact space");
  }
  packer.flush(bytes);
  // Eight zero bytes follow the codes. The reader skips them because the footer counts them
  // together with the metadata.
  bytes.insert(bytes.end(), 8, 0);

  std::vector<uint8_t> meta;
  write_vint_u128(min_value.value_or(0), meta);
  write_vint_u128(max_value.value_or(0), meta);
  append_vint(num_vals, meta);
  meta.push_back(num_bits);
  write_compact_space_ranges(space.ranges(), meta);
  bytes.insert(bytes.end(), meta.begin(), meta.end());
  // The u32 little-endian footer equals padding plus metadata length, and the reader finds it at
  // the end.
  append_le<uint32_t>(static_cast<uint32_t>(8 + meta.size()), bytes);
  return out.write_all(bytes);
}

IoResult<void> serialize_u128_values(const ReplaySource<u128>& values, Write& out) {
  // The first replay gathers all values so that they can be sorted and deduplicated.
  std::vector<u128> distinct;
  uint64_t count = 0;
  values([&](u128 v) {
    distinct.push_back(v);
    ++count;
  });
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const uint32_t num_vals = static_cast<uint32_t>(count);
  const CompactSpace space = build_compact_space(distinct, num_vals);
  return write_compact_space_values(space, num_vals, values, out);
}

// ---- Reader -------------------------------------------------------------------------------------

CompactSpaceReader::CompactSpaceReader(SharedBytes data, uint8_t num_bits, u128 min_value,
                                       u128 max_value, uint32_t num_vals, CompactSpace space)
    : data_(std::move(data)),
      unpacker_(num_bits),
      min_value_(min_value),
      max_value_(max_value),
      num_vals_(num_vals),
      space_(std::move(space)) {}

void CompactSpaceReader::row_ids_in_code_range(uint32_t low, uint32_t high, uint32_t start,
                                               uint32_t end, std::vector<uint32_t>& output) const {
  // The end is clamped to the stored values; an empty window clears the output.
  end = std::min(end, num_vals_);
  if (start >= end) {
    output.clear();
    return;
  }
  unpacker_.unpack_u32_batch(low, high, start, end, data_.span(), output);
}

void CompactSpaceReader::row_ids_in_value_range(u128 low, u128 high, uint32_t start, uint32_t end,
                                                std::vector<uint32_t>& output) const {
  const auto& ranges = space_.ranges();
  // An inverted or empty query leaves the output untouched.
  if (low > high || ranges.empty()) return;

  auto starts_at_most = [](u128 x) {
    return [x](const RangeMapping& r) { return r.range.start <= x; };
  };
  // l is the last range starting at or below low, or 0 when low lies below every range.
  size_t l = last_at_most(ranges, starts_at_most(low)).value_or(0);
  bool low_in_range = false;
  uint32_t code_low;
  if (low >= ranges[l].range.start && low <= ranges[l].range.end) {
    code_low = ranges[l].code_of(low);
    low_in_range = true;
  } else if (low < ranges[l].range.start) {
    code_low = ranges[l].compact_start;
  } else {
    // Above the last range: no code can match.
    if (l + 1 == ranges.size()) return;
    ++l;
    code_low = ranges[l].compact_start;
  }

  // a is found for high in the same way as l for low.
  const size_t a = last_at_most(ranges, starts_at_most(high)).value_or(0);
  uint32_t code_high;
  if (high >= ranges[a].range.start && high <= ranges[a].range.end) {
    code_high = ranges[a].code_of(high);
  } else {
    const bool above = high > ranges[a].range.end;
    // Both bounds fall in the same gap, or both lie below the first range, so nothing matches. For
    // example, with ranges [10, 19] and [30, 39] and a query of 22 to 25, l becomes 1, a is 0 and
    // high is above it.
    if (!low_in_range && ((above && l == a + 1) || (!above && l == a))) return;
    if (above) {
      // High lies in a gap after range a, so range a's last code is the top.
      code_high = ranges[a].last_code();
    } else {
      if (a == 0) return;
      code_high = ranges[a - 1].last_code();
    }
  }
  row_ids_in_code_range(code_low, code_high, start, end, output);
}

IoResult<std::shared_ptr<const CompactSpaceReader>> open_compact_space_values(SharedBytes bytes) {
  const size_t len = bytes.len();
  if (len < 4) return IoFail(IoError::unexpected_eof());
  // The last four bytes hold the length of padding plus metadata.
  const uint64_t footer = read_le<uint32_t>(bytes.data() + len - 4);
  // The footer must at least cover the 8 padding bytes.
  if (footer < 8) return IoFail(IoError::unexpected_eof());
  if (footer > len - 4) return IoFail(IoError::invalid_data("Compact space metadata beyond its bytes"));
  // The packed codes take the bytes before the padding.
  const size_t codes_len = len - 4 - static_cast<size_t>(footer);
  std::span<const uint8_t> meta =
      bytes.span().subspan(codes_len + 8, static_cast<size_t>(footer) - 8);

  auto min_value = read_vint_u128(meta);
  if (!min_value) return IoFail(min_value.error());
  auto max_value = read_vint_u128(meta);
  if (!max_value) return IoFail(max_value.error());
  auto num_vals = read_vint(meta);
  if (!num_vals) return IoFail(num_vals.error());
  if (meta.empty()) return IoFail(IoError::unexpected_eof());
  const uint8_t num_bits = meta[0];
  meta = meta.subspan(1);
  // Codes are u32, so wider widths are refused.
  if (num_bits > 32) return IoFail(IoError::invalid_data(fmt::format("Invalid bit width {}", num_bits)));
  auto num_ranges = read_vint(meta);
  if (!num_ranges) return IoFail(num_ranges.error());
  // Every range takes at least two bytes, which bounds the allocation.
  if (*num_ranges > meta.size() / 2) {
    return IoFail(IoError::invalid_data("Compact space ranges beyond its bytes"));
  }
  std::vector<RangeMapping> ranges;
  ranges.reserve(static_cast<size_t>(*num_ranges));
  u128 previous_end = 0;
  // Kept in 64 bits so that the width check below cannot wrap.
  uint64_t compact_start = 1;
  for (uint64_t k = 0; k < *num_ranges; ++k) {
    auto gap = read_vint_u128(meta);
    if (!gap) return IoFail(gap.error());
    auto width = read_vint_u128(meta);
    if (!width) return IoFail(width.error());
    const u128 start = previous_end + *gap;
    const u128 end = start + *width;
    // Ranges must follow one another and their codes must fit 32 bits.
    if ((k > 0 && (*gap == 0 || start < previous_end)) || end < start ||
        *width > std::numeric_limits<uint32_t>::max() - compact_start) {
      return IoFail(IoError::invalid_data("Invalid compact space ranges"));
    }
    ranges.push_back({{start, end}, static_cast<uint32_t>(compact_start)});
    compact_start += static_cast<uint64_t>(*width) + 1;
    previous_end = end;
  }
  const uint32_t n = static_cast<uint32_t>(*num_vals);
  // The packed codes must fit in `codes_len` bytes; for example, 10 values at 5 bits need 7 bytes.
  if ((uint64_t{n} * num_bits + 7) / 8 > codes_len) {
    return IoFail(IoError::invalid_data("Packed values shorter than their count"));
  }
  return std::make_shared<const CompactSpaceReader>(std::move(bytes), num_bits, *min_value,
                                                    *max_value, n, CompactSpace(std::move(ranges)));
}

IoResult<std::shared_ptr<const CompactSpaceReader>> open_u128_values(SharedBytes bytes) {
  std::span<const uint8_t> cursor = bytes.span();
  auto num_vals = read_vint(cursor);
  if (!num_vals) return IoFail(num_vals.error());
  if (cursor.empty()) return IoFail(IoError::unexpected_eof());
  if (cursor[0] != kU128CodecCompactSpace) {
    return IoFail(IoError::invalid_data(fmt::format("Unknown code `{}.`", cursor[0])));
  }
  // `bytes.len() - cursor.size()` is the offset of the codec byte; the +1 skips it.
  return open_compact_space_values(bytes.slice_from(bytes.len() - cursor.size() + 1));
}

// ---- CompactCodeView ----------------------------------------------------------------------------

void CompactCodeView::row_ids_in_value_range(uint64_t low, uint64_t high, uint32_t start,
                                             uint32_t end, std::vector<uint32_t>& output) const {
  // Codes number the used values without gaps, so a code range is a value range; outside
  // [1, max code] no code is stored.
  const uint64_t max_code = reader_->space().max_code();
  const uint64_t from = std::max<uint64_t>(low, 1);
  const uint64_t to = std::min(high, max_code);
  if (from > to) return;
  // `to` is at most `max_code`, itself a u32 code, so the casts keep their values.
  reader_->row_ids_in_code_range(static_cast<uint32_t>(from), static_cast<uint32_t>(to), start, end,
                                 output);
}

namespace {

// The code of `value`, or of the nearest stored value when it lies outside every range.
uint64_t nearest_code(const CompactSpace& space, u128 value) {
  const auto& ranges = space.ranges();
  // With no ranges, 0 is returned.
  if (ranges.empty()) return 0;
  if (auto code = space.code_of(value)) return *code;
  auto k = last_at_most(ranges, [&](const RangeMapping& r) { return r.range.start <= value; });
  // Values below every range get the first code.
  if (!k) return ranges.front().compact_start;
  // A value in a gap gets the last code of the range before it.
  return ranges[*k].last_code();
}

}  // namespace

uint64_t CompactCodeView::min_value() const {
  // The stored u128 minimum is reported in code space, which is what this view's values are.
  return nearest_code(reader_->space(), reader_->min_value());
}

uint64_t CompactCodeView::max_value() const {
  return nearest_code(reader_->space(), reader_->max_value());
}

}  // namespace vantrel
