// The frame of a columnar (".fast") file, written in one place for the segment writer and for
// merges: the columns' bytes back to back from offset 0, then the column directory (a sorted-string
// table from each column's key to its byte range), then the 20-byte footer:
//
//   [column data][directory: D bytes][D: u64][num_rows: u32][version 1: u32][magic 02 71 77 42]
//
// A column's key is its name with every 0x00 byte replaced by 0x30, then 0x00, then the
// `ColumnType` code, so all types of one name are adjacent and ordered by code. Keys must be
// given in strictly increasing order; a key equal to the previous one (two names that differ only
// in 0x00 against 0x30) is refused with InvalidInput instead of writing a directory no reader can
// trust. With no column at all the body is 52 bytes: a 32-byte empty table and the footer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/columnar/writer/column_type.h"
#include "engine/common/io_error.h"
#include "engine/common/writer.h"
#include "engine/sstable/sstable_writer.h"

namespace vantrel {

inline constexpr size_t kColumnarFooterLen = 20;
inline constexpr uint32_t kColumnarFormatVersion = 1;
inline constexpr uint8_t kColumnarMagic[4] = {0x02, 0x71, 0x77, 0x42};
// Footer bytes 12 to 19 as one little-endian word: the version and the magic.
inline constexpr uint64_t kColumnarVersionAndMagic = 0x4277710200000001ULL;

// The directory key of a column.
std::vector<uint8_t> column_directory_key(std::span<const uint8_t> name, ColumnType type);
inline std::vector<uint8_t> column_directory_key(std::string_view name, ColumnType type) {
  return column_directory_key(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()), type);
}

class ColumnarSerializer {
 public:
  // `output` must outlive the serializer.
  explicit ColumnarSerializer(Write& output);

  // Opens the next column under `key` (see `column_directory_key`). A key not above the previous
  // one is refused with InvalidInput before anything is written.
  IoResult<void> start_column(std::span<const uint8_t> key);
  // The sink of the open column's bytes.
  Write& column_output() { return counting_; }
  // Closes the open column and records its byte range.
  IoResult<void> end_column();

  // Writes the directory and the footer, then flushes the output.
  IoResult<void> finish(uint32_t num_rows);

 private:
  CountingWriter counting_;
  std::vector<uint8_t> directory_bytes_;
  VecWriter directory_sink_;
  SSTableWriter<RangeSSTable> directory_;
  std::vector<uint8_t> previous_key_;
  std::vector<uint8_t> current_key_;
  bool has_previous_ = false;
  uint64_t column_start_ = 0;
};

}  // namespace vantrel
