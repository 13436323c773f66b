// The byte forms of column operations, and decoding them back.
#include "engine/columnar/writer/column_operation.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "engine/common/panic.h"

namespace vantrel {
namespace {

// Keeps the first n bytes, where n is the length the encoder returned.
std::vector<uint8_t> bytes_of(size_t n, const OperationBuffer& buf) {
  return {buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)};
}

TEST(ColumnOperation, EncodesTheDocumentedBytes) {
  OperationBuffer b;
  // 0xFFFFFFFF needs all four row bytes. 1.0 is 0x3FF0000000000000, so its little-endian bytes end
  // in F0 3F. The unsigned 0 and the boolean true encode to the same two bytes, 41 01.
  EXPECT_EQ(bytes_of(encode_new_row(0, b), b), (std::vector<uint8_t>{0x00}));
  EXPECT_EQ(bytes_of(encode_new_row(300, b), b), (std::vector<uint8_t>{0x02, 0x2C, 0x01}));
  EXPECT_EQ(bytes_of(encode_new_row(0xFFFFFFFF, b), b),
            (std::vector<uint8_t>{0x04, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(bytes_of(encode_numerical(NumericalValue::i64(-1), b), b),
            (std::vector<uint8_t>{0x42, 0x00, 0x01}));
  EXPECT_EQ(bytes_of(encode_numerical(NumericalValue::u64(0), b), b),
            (std::vector<uint8_t>{0x41, 0x01}));
  EXPECT_EQ(bytes_of(encode_numerical(NumericalValue::f64(1.0), b), b),
            (std::vector<uint8_t>{0x49, 0x02, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}));
  EXPECT_EQ(bytes_of(encode_bool(true, b), b), (std::vector<uint8_t>{0x41, 0x01}));
  EXPECT_EQ(bytes_of(encode_bool(false, b), b), (std::vector<uint8_t>{0x41, 0x00}));
  EXPECT_EQ(bytes_of(encode_unordered_id(0, b), b), (std::vector<uint8_t>{0x40}));
  // UINT64_MAX takes the metadata byte, the tag and all eight value bytes.
  EXPECT_EQ(bytes_of(encode_numerical(NumericalValue::u64(UINT64_MAX), b), b).size(), 10u);
  uint8_t ip[16];
  for (int i = 0; i < 16; ++i) ip[i] = static_cast<uint8_t>(i);
  const auto ip_bytes = bytes_of(encode_ip_addr(ip, b), b);
  ASSERT_EQ(ip_bytes.size(), 17u);
  // 0x50 is the value flag with length 16; the address bytes follow unchanged.
  EXPECT_EQ(ip_bytes[0], 0x50);
  EXPECT_EQ(ip_bytes[16], 15);
}

// Interleaves NewRow(i * 1000) with each value and decodes the log in order. The int64 extremes
// test zigzag at both ends, and because NumericalValue equality compares bits, -0.0 must come back
// with its sign bit.
TEST(ColumnOperation, NumbersRoundTripThroughTheLog) {
  const std::vector<NumericalValue> values = {
      NumericalValue::i64(0),
      NumericalValue::i64(-1),
      NumericalValue::i64(std::numeric_limits<int64_t>::min()),
      NumericalValue::i64(std::numeric_limits<int64_t>::max()),
      NumericalValue::u64(0),
      NumericalValue::u64(UINT64_MAX),
      NumericalValue::f64(-0.0),
      NumericalValue::f64(3.25),
  };
  std::vector<uint8_t> log;
  OperationBuffer b;
  for (size_t i = 0; i < values.size(); ++i) {
    size_t n = encode_new_row(static_cast<uint32_t>(i * 1000), b);
    log.insert(log.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
    n = encode_numerical(values[i], b);
    log.insert(log.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
  }
  ColumnOperationReader reader(log);
  ColumnOperation op;
  for (size_t i = 0; i < values.size(); ++i) {
    ASSERT_TRUE(reader.next(op));
    ASSERT_TRUE(op.is_new_row);
    EXPECT_EQ(op.row(), i * 1000);
    ASSERT_TRUE(reader.next(op));
    ASSERT_FALSE(op.is_new_row);
    EXPECT_EQ(op.numerical(), values[i]) << values[i].debug();
  }
  // A drained log reports no further operation.
  EXPECT_FALSE(reader.next(op));
}

TEST(ColumnOperation, PrintsValuesWithTheirType) {
  EXPECT_EQ(NumericalValue::i64(-3).debug(), "I64(-3)");
  EXPECT_EQ(NumericalValue::u64(7).debug(), "U64(7)");
  EXPECT_EQ(NumericalValue::f64(1.5).debug(), "F64(1.5)");
}

// 0x80 has bit 7 set, and 43 01 announces a three-byte payload with only one byte after it. Both
// must throw Panic with the fixed message.
TEST(ColumnOperation, UndecodableLogPanics) {
  const std::vector<uint8_t> high_bit = {0x80};
  const std::vector<uint8_t> cut = {0x43, 0x01};
  for (const auto& log : {high_bit, cut}) {
    ColumnOperationReader reader(log);
    ColumnOperation op;
    try {
      reader.next(op);
      FAIL() << "no panic";
    } catch (const Panic& p) {
      EXPECT_STREQ(p.what(), "Invalid op metadata byte");
    }
  }
}

}  // namespace
}  // namespace vantrel
