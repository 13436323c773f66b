// `ColumnOperation`: the bytes of a column's recording log. Each operation is one metadata byte
// (bit 7 clear; bit 6: 0 NewRow, 1 Value; bits 0-5: payload length) and a payload of 0 to 63
// bytes. Numbers are stored as their shortest little-endian bytes, so small rows and values cost
// little: NewRow(0) is 00, NewRow(300) is 02 2C 01, the I64 value -1 is 42 00 01.
//
// The column writers append these while documents are added; serialisation decodes them once.
// Only this program writes the log, so a byte it cannot decode means memory corruption.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "engine/columnar/writer/column_type.h"

namespace vantrel {

// The value handed to numerical recording: a type tag and the value's 64 bits.
struct NumericalValue {
  NumericalType type = NumericalType::U64;
  uint64_t bits = 0;

  static NumericalValue i64(int64_t v) { return {NumericalType::I64, static_cast<uint64_t>(v)}; }
  static NumericalValue u64(uint64_t v) { return {NumericalType::U64, v}; }
  static NumericalValue f64(double v);

  int64_t as_i64() const { return static_cast<int64_t>(bits); }
  double as_f64() const;
  // "I64(-1)", "U64(3)", "F64(1.5)".
  std::string debug() const;
  friend bool operator==(const NumericalValue&, const NumericalValue&) = default;
};

// Room for the longest operation (an IP address value: 1 + 16 bytes).
inline constexpr size_t kMaxOperationLen = 20;
using OperationBuffer = std::array<uint8_t, kMaxOperationLen>;

// Each encoder writes one operation at the start of `out` and returns its length.
size_t encode_new_row(uint32_t row, OperationBuffer& out);
size_t encode_numerical(NumericalValue value, OperationBuffer& out);
// A date-time is logged as its I64 nanoseconds.
size_t encode_datetime(int64_t nanos, OperationBuffer& out);
size_t encode_bool(bool value, OperationBuffer& out);
size_t encode_ip_addr(std::span<const uint8_t, 16> address, OperationBuffer& out);
size_t encode_unordered_id(uint32_t id, OperationBuffer& out);

// "Invalid op metadata byte": a log this program did not write.
[[noreturn]] void panic_invalid_op();

// One decoded operation; the payload points into the log.
struct ColumnOperation {
  bool is_new_row = false;
  std::span<const uint8_t> payload;

  uint32_t row() const { return read_u32(); }
  uint32_t unordered_id() const { return read_u32(); }
  NumericalValue numerical() const {
    if (payload.empty()) return {};
    const uint8_t tag = payload[0];
    const uint64_t v = read_le_upto8(payload.subspan(1));
    switch (tag) {
      case 0:
        return {NumericalType::I64, (v >> 1) ^ (0 - (v & 1))};
      case 1:
        return {NumericalType::U64, v};
      case 2:
        return {NumericalType::F64, v};
      default:
        panic_invalid_op();
    }
  }
  int64_t datetime_nanos() const { return numerical().as_i64(); }
  bool boolean() const { return !payload.empty() && payload[0] == 1; }
  // The 16 address bytes; a shorter payload reads as zeros past its end.
  std::array<uint8_t, 16> ip_addr() const;

 private:
  static uint64_t read_le_upto8(std::span<const uint8_t> bytes) {
    uint64_t v = 0;
    const size_t n = bytes.size() < 8 ? bytes.size() : 8;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
  }
  uint32_t read_u32() const {
    return static_cast<uint32_t>(
        read_le_upto8(payload.first(payload.size() < 4 ? payload.size() : 4)));
  }
};

// Walks a log front to back. A metadata byte with bit 7 set, or a payload running past the end,
// is memory corruption and panics with "Invalid op metadata byte".
class ColumnOperationReader {
 public:
  explicit ColumnOperationReader(std::span<const uint8_t> log) : rest_(log) {}
  bool next(ColumnOperation& op) {
    if (rest_.empty()) return false;
    const uint8_t meta = rest_[0];
    const size_t len = meta & 0x3F;
    if ((meta & 0x80) != 0 || 1 + len > rest_.size()) panic_invalid_op();
    op.is_new_row = (meta & 0x40) == 0;
    op.payload = rest_.subspan(1, len);
    rest_ = rest_.subspan(1 + len);
    return true;
  }

 private:
  std::span<const uint8_t> rest_;
};

}  // namespace vantrel
