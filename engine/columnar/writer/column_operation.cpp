// Encoding and decoding of column operations.
#include "engine/columnar/writer/column_operation.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

constexpr uint8_t kValueFlag = 0x40;

// Counts the bytes up to the highest set bit: 300 has 9 significant bits (countl_zero gives 55),
// so (9 + 7) / 8 = 2; 0 needs no bytes.
size_t shortest_len(uint64_t v) { return static_cast<size_t>((64 - std::countl_zero(v) + 7) / 8); }

// Metadata byte, then `extra` (if any), then the shortest bytes of v.
size_t encode_number(bool is_value, const uint8_t* extra, size_t extra_len, uint64_t v,
                     OperationBuffer& out) {
  const size_t n = shortest_len(v);
  const size_t len = extra_len + n;
  // The length goes in the low six bits; callers here pass at most one extra byte, plus up to
  // eight value bytes, so it stays below bit 6.
  out[0] = static_cast<uint8_t>((is_value ? kValueFlag : 0) | len);
  for (size_t i = 0; i < extra_len; ++i) out[1 + i] = extra[i];
  for (size_t i = 0; i < n; ++i) out[1 + extra_len + i] = static_cast<uint8_t>(v >> (8 * i));
  return 1 + len;
}

}  // namespace

NumericalValue NumericalValue::f64(double v) {
  // Keeps the raw bit pattern, so -0.0 keeps its sign bit.
  return {NumericalType::F64, std::bit_cast<uint64_t>(v)};
}

double NumericalValue::as_f64() const { return std::bit_cast<double>(bits); }

std::string NumericalValue::debug() const {
  switch (type) {
    case NumericalType::I64:
      return fmt::format("I64({})", as_i64());
    case NumericalType::U64:
      return fmt::format("U64({})", bits);
    case NumericalType::F64:
      return fmt::format("F64({})", as_f64());
  }
  return "?";
}

size_t encode_new_row(uint32_t row, OperationBuffer& out) {
  return encode_number(false, nullptr, 0, row, out);
}

size_t encode_numerical(NumericalValue value, OperationBuffer& out) {
  const uint8_t tag = static_cast<uint8_t>(value.type);
  switch (value.type) {
    case NumericalType::I64: {
      const uint64_t u = value.bits;
      // Zigzag: the value shifted left, XOR its sign spread over all bits. -1 becomes 1, 1 becomes
      // 2 and INT64_MIN becomes UINT64_MAX, so small values of either sign stay short.
      const uint64_t zigzag = (u << 1) ^ static_cast<uint64_t>(static_cast<int64_t>(u) >> 63);
      return encode_number(true, &tag, 1, zigzag, out);
    }
    case NumericalType::U64:
      return encode_number(true, &tag, 1, value.bits, out);
    case NumericalType::F64:
      // Doubles are not shortened: there are always 8 value bytes after the tag.
      out[0] = kValueFlag | 9;
      out[1] = tag;
      for (size_t i = 0; i < 8; ++i) out[2 + i] = static_cast<uint8_t>(value.bits >> (8 * i));
      return 10;
  }
  return 0;
}

size_t encode_datetime(int64_t nanos, OperationBuffer& out) {
  return encode_numerical(NumericalValue::i64(nanos), out);
}

size_t encode_bool(bool value, OperationBuffer& out) {
  // The decoder reads true only for a payload byte of exactly 1.
  out[0] = kValueFlag | 1;
  out[1] = value ? 1 : 0;
  return 2;
}

size_t encode_ip_addr(std::span<const uint8_t, 16> address, OperationBuffer& out) {
  out[0] = kValueFlag | 16;
  std::memcpy(out.data() + 1, address.data(), 16);
  return 17;
}

size_t encode_unordered_id(uint32_t id, OperationBuffer& out) {
  // There is no tag byte: the id's bytes follow the metadata directly, so id 0 is the single byte
  // 40.
  return encode_number(true, nullptr, 0, id, out);
}

std::array<uint8_t, 16> ColumnOperation::ip_addr() const {
  std::array<uint8_t, 16> a{};
  std::memcpy(a.data(), payload.data(), payload.size() < 16 ? payload.size() : 16);
  return a;
}

void panic_invalid_op() { panic("Invalid op metadata byte"); }

}  // namespace vantrel
