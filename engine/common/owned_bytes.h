// Immutable shared bytes and the byte-source interface under every segment file.
//
// `SharedBytes` is a pointer and a length plus a shared owner that keeps the bytes alive (an owned
// buffer, a memory map, or nothing for the empty constant). Slicing and cloning share the owner
// and never copy. `ByteSource` is what a `FileSlice` reads from: a memory-mapped file, or bytes
// held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/io_error.h"

namespace vantrel {

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, const uint8_t* data, size_t len)
      : owner_(std::move(owner)), data_(data), len_(len) {}

  static SharedBytes from_vector(std::vector<uint8_t> bytes);
  static SharedBytes copy_of(std::span<const uint8_t> bytes);
  static SharedBytes copy_of(std::string_view text);

  const uint8_t* data() const { return data_; }
  size_t len() const { return len_; }
  size_t size() const { return len_; }
  bool is_empty() const { return len_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::span<const uint8_t> span() const { return {data_, len_}; }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  std::vector<uint8_t> to_vector() const { return {data_, data_ + len_}; }

  // [from, to), sharing the owner. Out-of-range bounds are a caller bug and panic.
  SharedBytes slice(size_t from, size_t to) const;
  SharedBytes slice_from(size_t from) const { return slice(from, len_); }
  // (first n bytes, the rest); n must not exceed the length.
  std::pair<SharedBytes, SharedBytes> split(size_t n) const;
  // Drops the first n bytes (n ≤ len) in place; used as a shrinking cursor.
  void advance(size_t n);

  // Little-endian values from the front, consuming them. A buffer too short fails with an
  // UnexpectedEof error "failed to fill whole buffer" and leaves the bytes as they were.
  IoResult<uint8_t> read_u8();
  IoResult<uint32_t> read_u32();
  IoResult<uint64_t> read_u64();

  // "SharedBytes([1, 2, 3], len=3)": at most the first 10 bytes.
  std::string debug() const;

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return a.as_string_view() == b.as_string_view();
  }

 private:
  std::shared_ptr<const void> owner_;
  const uint8_t* data_ = nullptr;
  size_t len_ = 0;
};

// A readable, immutable sequence of bytes, shared by reference count and safe to use from many
// threads at once.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug() const = 0;
  // The bytes [from, to). Out-of-range bounds are a caller bug.
  virtual IoResult<SharedBytes> read_range(size_t from, size_t to) const = 0;
  // The same read as a deferred result.
  virtual std::future<IoResult<SharedBytes>> read_range_async(size_t from, size_t to) const;
};

// A `ByteSource` over bytes already in memory.
class BytesSource final : public ByteSource {
 public:
  explicit BytesSource(SharedBytes bytes) : bytes_(std::move(bytes)) {}
  size_t len() const override { return bytes_.len(); }
  std::string debug() const override { return bytes_.debug(); }
  IoResult<SharedBytes> read_range(size_t from, size_t to) const override {
    return bytes_.slice(from, to);
  }

 private:
  SharedBytes bytes_;
};

}  // namespace vantrel
