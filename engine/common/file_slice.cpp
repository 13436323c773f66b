/*
 * Implements FileSlice as a shared ByteSource plus absolute offsets start_ and end_ into it.
 * slice, split and split_from_end turn the caller's relative offsets into new absolute ones and
 * panic with a fixed text when a sum wraps or leaves the current range. Reads check the relative
 * range against len(), shift it by start_ and hand it to the source's read_range or
 * read_range_async, so every slice of one source reads the same bytes.
 */
#include "engine/common/file_slice.h"

#include <fmt/format.h>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

// One empty BytesSource, built on first use and shared by every default-constructed slice.
const std::shared_ptr<const ByteSource>& empty_source() {
  static const std::shared_ptr<const ByteSource> source =
      std::make_shared<const BytesSource>(SharedBytes());
  return source;
}

}  // namespace

FileSlice::FileSlice() : source_(empty_source()) {}

// end_ reads source_ after the move, which works because source_ is declared, and so initialized,
// before start_ and end_.
FileSlice::FileSlice(std::shared_ptr<const ByteSource> source)
    : source_(std::move(source)), start_(0), end_(source_->len()) {}

FileSlice::FileSlice(SharedBytes bytes)
    : FileSlice(std::make_shared<const BytesSource>(std::move(bytes))) {}

FileSlice FileSlice::slice(size_t from, std::optional<size_t> to) const {
  // The three checks and their texts guard callers' arithmetic, in this order.
  size_t new_start = start_ + from;
  // new_start < start_ catches a `from` so large that the sum wraps; with start 3 and end 10, from
  // 8 gives 11, past the end.
  if (new_start < start_ || new_start > end_) panic("assertion failed: start <= orig_range.end");
  size_t new_end = end_;
  if (to) {
    new_end = start_ + *to;
    // With start 3, `to` = SIZE_MAX wraps new_end to 2, below the start, so this reports "end >=
    // start" rather than the end-bound text.
    if (new_end < start_ || new_end < new_start) panic("assertion failed: end >= start");
    if (new_end > end_) panic("assertion failed: end <= orig_range.end");
  }
  return FileSlice(source_, new_start, new_end);
}

std::pair<FileSlice, FileSlice> FileSlice::split(size_t left_len) const {
  // The left slice is checked first, so split(11) on ten bytes panics with the end-bound text of
  // slice(0, 11).
  return {slice(0, left_len), slice(left_len, std::nullopt)};
}

std::pair<FileSlice, FileSlice> FileSlice::split_from_end(size_t right_len) const {
  // Checked first so that len() - right_len cannot wrap to a huge split point.
  VANTREL_ASSERT(right_len <= len(), "assertion failed: start <= orig_range.end");
  return split(len() - right_len);
}

IoResult<SharedBytes> FileSlice::read_bytes_slice(size_t from, size_t to) const {
  if (to > len()) {
    panic(fmt::format("end of requested range exceeds the fileslice length ({} > {})", to, len()));
  }
  if (from > to) panic("assertion failed: end >= start");
  // The relative range becomes absolute before it reaches the source.
  return source_->read_range(start_ + from, start_ + to);
}

std::future<IoResult<SharedBytes>> FileSlice::read_bytes_slice_async(size_t from, size_t to) const {
  if (to > len()) panic("`to` exceeds the fileslice length");
  if (from > to) panic("assertion failed: end >= start");
  return source_->read_range_async(start_ + from, start_ + to);
}

std::string FileSlice::debug(Radix radix) const {
  std::string range;
  switch (radix) {
    case Radix::kDecimal:
      range = fmt::format("{}..{}", start_, end_);
      break;
    case Radix::kLowerHex:
      range = fmt::format("{:x}..{:x}", start_, end_);
      break;
    case Radix::kUpperHex:
      range = fmt::format("{:X}..{:X}", start_, end_);
      break;
  }
  return "FileSlice(" + source_->debug() + ", " + range + ")";
}

}  // namespace vantrel
