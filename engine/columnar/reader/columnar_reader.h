// `ColumnarReader`: the read side of a segment's ".fast" file (layout in
// engine/columnar/writer/columnar_serializer.h). Opening reads only the 20-byte footer and the
// directory table's tail and block index; a column's bytes are read when its `ColumnHandle` is
// opened (column_handle.h).
//
// Every length and range taken from the file is checked before use: a footer or directory length
// that does not fit, a directory range outside the column data, a key shorter than two bytes or an
// unknown type code are InvalidData errors, never a crash.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/columnar/writer/column_type.h"
#include "engine/common/file_slice.h"
#include "engine/common/io_error.h"
#include "engine/sstable/sstable_dictionary.h"

namespace vantrel {

// An unopened column: its bytes (not read yet) and its type. Copies share the file.
struct ColumnHandle {
  FileSlice bytes;
  ColumnType column_type = ColumnType::U64;
};

class ColumnarReader {
 public:
  // `open_columnar` of the column layer: `file` is the body, without the managed-file footer.
  static IoResult<std::shared_ptr<const ColumnarReader>> open(const FileSlice& file);

  uint32_t num_rows() const { return num_rows_; }

  // The columns named exactly `name`, by type code (empty when there is none).
  IoResult<std::vector<ColumnHandle>> columns_named(std::span<const uint8_t> name) const;
  IoResult<std::vector<ColumnHandle>> columns_named(std::string_view name) const {
    return columns_named(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
  }

  struct NamedColumn {
    std::string name;                 // UTF-8, invalid sequences replaced by U+FFFD
    std::vector<uint8_t> name_bytes;  // the key's name bytes as stored (0x00 shown as 0x30)
    ColumnHandle handle;
  };
  // Every column in directory order (name bytes, then type code).
  IoResult<std::vector<NamedColumn>> all_columns() const;

  const FileSlice& column_data() const { return column_data_; }

 private:
  ColumnarReader(SSTableDictionary<RangeSSTable> directory, FileSlice column_data,
                 uint32_t num_rows)
      : directory_(std::move(directory)),
        column_data_(std::move(column_data)),
        num_rows_(num_rows) {}

  // The handle of one directory entry, its key and range checked.
  IoResult<ColumnHandle> handle_of(std::span<const uint8_t> key, const ByteRange& range) const;

  SSTableDictionary<RangeSSTable> directory_;
  FileSlice column_data_;
  uint32_t num_rows_;
};

}  // namespace vantrel
