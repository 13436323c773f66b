// The output side of a sorted-string table: a buffered, byte-counting view of the target, and
// the writing of one block (length word, compression flag, payload), compressing payloads over
// 2048 bytes with zstd when that saves bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/writer.h"
#include "engine/sstable/value_codecs.h"

namespace vantrel {

// An 8192-byte buffer over the target that counts every byte written through it. Dropped
// without a flush, it still writes out what it holds (errors ignored).
class CountingBufferedWriter final : public Write {
 public:
  static constexpr size_t kCapacity = 8192;

  explicit CountingBufferedWriter(Write& target) : target_(target) { buffer_.reserve(kCapacity); }
  ~CountingBufferedWriter() override { (void)write_out(); }
  CountingBufferedWriter(const CountingBufferedWriter&) = delete;
  CountingBufferedWriter& operator=(const CountingBufferedWriter&) = delete;

  using Write::write_all;
  IoResult<void> write_all(std::span<const uint8_t> bytes) override;
  IoResult<void> flush() override;
  uint64_t written() const { return written_; }

 private:
  IoResult<void> write_out();

  Write& target_;
  std::vector<uint8_t> buffer_;
  uint64_t written_ = 0;
};

class SSTableBlockWriter {
 public:
  static constexpr size_t kCompressionThreshold = 2048;
  static constexpr int kZstdLevel = 3;

  explicit SSTableBlockWriter(Write& target) : out_(target) {}

  // Writes one block from its value section and key section; gives its byte range. Both
  // vectors are left empty (their capacity kept).
  IoResult<ByteRange> write_block(std::vector<uint8_t>& values, std::vector<uint8_t>& keys);

  CountingBufferedWriter& output() { return out_; }

 private:
  CountingBufferedWriter out_;
};

}  // namespace vantrel
