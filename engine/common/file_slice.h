// A `FileSlice` is the read side of every segment file: a shared `ByteSource` plus a byte range
// [start, end) into it. Slicing and splitting only move the two offsets; reads return
// `SharedBytes` that share the source (a view of a memory map, never a copy).
//
// Ranges passed to slice, split and read are the caller's promise: code that takes them from file
// contents checks them against `len()` first. A broken promise panics with a fixed text.
#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"

namespace vantrel {

class FileSlice {
 public:
  // The empty slice (`file_slice_empty`).
  FileSlice();
  explicit FileSlice(std::shared_ptr<const ByteSource> source);
  explicit FileSlice(SharedBytes bytes);
  static FileSlice empty() { return FileSlice(); }

  size_t len() const { return end_ < start_ ? 0 : end_ - start_; }
  bool is_empty() const { return start_ >= end_; }
  size_t start() const { return start_; }
  size_t end() const { return end_; }
  const std::shared_ptr<const ByteSource>& source() const { return source_; }

  // The relative range [from, to), or [from, len) when `to` is absent.
  FileSlice slice(size_t from, std::optional<size_t> to) const;
  // `file_slice_slice`: the first `to` bytes.
  FileSlice slice_to(size_t to) const { return slice(0, to); }
  FileSlice slice_from(size_t from) const { return slice(from, std::nullopt); }
  // `file_slice_split`: (first left_len bytes, the rest).
  std::pair<FileSlice, FileSlice> split(size_t left_len) const;
  // (everything but the last right_len bytes, the last right_len bytes); right_len ≤ len.
  std::pair<FileSlice, FileSlice> split_from_end(size_t right_len) const;

  // `file_slice_read_range`: the relative range [from, to) as bytes. `to` past the length panics
  // with "end of requested range exceeds the fileslice length ({} > {})".
  IoResult<SharedBytes> read_bytes_slice(size_t from, size_t to) const;
  // The whole slice.
  IoResult<SharedBytes> read_bytes() const { return read_bytes_slice(0, len()); }
  std::future<IoResult<SharedBytes>> read_bytes_slice_async(size_t from, size_t to) const;

  // "FileSlice(<source debug>, 3..10)"; `hex` prints the range in hexadecimal.
  enum class Radix { kDecimal, kLowerHex, kUpperHex };
  std::string debug(Radix radix = Radix::kDecimal) const;

 private:
  FileSlice(std::shared_ptr<const ByteSource> source, size_t start, size_t end)
      : source_(std::move(source)), start_(start), end_(end) {}

  std::shared_ptr<const ByteSource> source_;
  size_t start_ = 0;
  size_t end_ = 0;
};

// A `FileSlice` is itself a `ByteSource`, so a slice can be the source of another.
class FileSliceSource final : public ByteSource {
 public:
  explicit FileSliceSource(FileSlice slice) : slice_(std::move(slice)) {}
  size_t len() const override { return slice_.len(); }
  std::string debug() const override { return slice_.debug(); }
  IoResult<SharedBytes> read_range(size_t from, size_t to) const override {
    return slice_.read_bytes_slice(from, to);
  }
  // Keeps the asynchronous read's own out-of-range text.
  std::future<IoResult<SharedBytes>> read_range_async(size_t from, size_t to) const override {
    return slice_.read_bytes_slice_async(from, to);
  }

 private:
  FileSlice slice_;
};

}  // namespace vantrel
