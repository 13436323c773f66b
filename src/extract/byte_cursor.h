// A bounds-checked little-endian reader over untrusted bytes. Reading past the end yields zeros
// and marks the cursor failed, so a parser can read a whole record and check once.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

namespace folioscan {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const uint8_t> data, std::size_t pos = 0) : data_(data), pos_(pos) {
    if (pos_ > data_.size()) fail();
  }

  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return data_.size() - pos_; }

  uint8_t u8() {
    uint8_t v = 0;
    copy(&v, 1);
    return v;
  }
  uint16_t u16() {
    uint8_t b[2] = {};
    copy(b, 2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  uint32_t u32() {
    uint8_t b[4] = {};
    copy(b, 4);
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
           (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
  }
  uint64_t u64() {
    uint64_t lo = u32();
    uint64_t hi = u32();
    return lo | (hi << 32);
  }
  double f64() { return std::bit_cast<double>(u64()); }

  // The next `n` bytes, or an empty span (and failure) when fewer remain.
  std::span<const uint8_t> bytes(std::size_t n) {
    if (failed_ || n > remaining()) {
      fail();
      return {};
    }
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }
  void skip(std::size_t n) { bytes(n); }

 private:
  void copy(uint8_t* dst, std::size_t n) {
    if (failed_ || n > remaining()) {
      fail();
      return;
    }
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
  }
  void fail() {
    failed_ = true;
    pos_ = data_.size();
  }

  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

}  // namespace folioscan
