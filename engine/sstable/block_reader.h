// The read side of sorted-table blocks. `SSTableBlockReader` takes blocks off a run of bytes
// (decompressing zstd payloads); `SSTableEntryReader` turns them into entries: shared-prefix
// length, suffix and value. Damage (a truncated block, a bad frame, a suffix past the block, an
// entry without a value) is an error, kept by the entry reader until it is asked.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/owned_bytes.h"
#include "engine/sstable/leb128.h"

namespace vantrel {

class SSTableBlockReader {
 public:
  explicit SSTableBlockReader(SharedBytes input) : input_(std::move(input)) {}

  // True when a block was loaded, false at the end marker or the end of the input.
  IoResult<bool> read_block();

  std::span<const uint8_t> payload() const { return payload_; }
  size_t pos() const { return pos_; }
  void advance(size_t n) { pos_ += n; }
  bool payload_used_up() const { return pos_ >= payload_.size(); }

 private:
  SharedBytes input_;
  std::vector<uint8_t> payload_;
  size_t pos_ = 0;
};

// Decompresses one zstd frame of a block. The frame's stated size is checked against what its
// length can decode to before anything is reserved.
IoResult<void> decompress_zstd_block(std::span<const uint8_t> frame, std::vector<uint8_t>& out);

template <class ValueReader>
class SSTableEntryReader {
 public:
  explicit SSTableEntryReader(SharedBytes input) : blocks_(std::move(input)) {}

  // True when an entry is current; false at the end or after an error (see `error`).
  bool advance() {
    if (error_) return false;
    if (blocks_.payload_used_up()) {
      auto loaded = blocks_.read_block();
      if (!loaded) return fail(loaded.error());
      if (!*loaded) return false;
      auto consumed = values_.load(blocks_.payload());
      if (!consumed) return fail(consumed.error());
      blocks_.advance(*consumed);
      entry_ = 0;
    } else {
      ++entry_;
    }
    const auto payload = blocks_.payload();
    size_t pos = blocks_.pos();
    if (pos >= payload.size()) return false;
    const uint8_t header = payload[pos++];
    if (header == 0x01) {
      auto keep = read_leb128(payload, pos);
      auto add = keep ? read_leb128(payload, pos) : std::nullopt;
      if (!keep || !add) return fail(corrupt("SSTable entry header is truncated"));
      keep_ = *keep;
      suffix_len_ = *add;
    } else {
      keep_ = header & 0x0F;
      suffix_len_ = header >> 4;
    }
    if (suffix_len_ > payload.size() - pos) return fail(corrupt("SSTable key runs past its block"));
    if (entry_ >= values_.num_values())
      return fail(corrupt("SSTable block has fewer values than keys"));
    suffix_pos_ = pos;
    blocks_.advance(pos + suffix_len_ - blocks_.pos());
    return true;
  }

  uint64_t common_prefix_len() const { return keep_; }
  std::span<const uint8_t> suffix() const {
    return blocks_.payload().subspan(suffix_pos_, suffix_len_);
  }
  const typename ValueReader::Value& value() const { return values_.value(entry_); }
  const std::optional<IoError>& error() const { return error_; }

  static IoError corrupt(const char* text) {
    return IoError::custom(IoErrorKind::InvalidData, text);
  }

 private:
  bool fail(IoError e) {
    error_ = std::move(e);
    return false;
  }

  SSTableBlockReader blocks_;
  ValueReader values_;
  size_t entry_ = 0;
  uint64_t keep_ = 0;
  size_t suffix_pos_ = 0;
  uint64_t suffix_len_ = 0;
  std::optional<IoError> error_;
};

}  // namespace vantrel
