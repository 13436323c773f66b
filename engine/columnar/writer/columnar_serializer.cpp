// Writing the column directory and footer of a columnar file.
#include "engine/columnar/writer/columnar_serializer.h"

#include <algorithm>

#include "engine/common/endian.h"

namespace vantrel {

// Each 0x00 name byte becomes 0x30, so the appended 0x00 always ends the name part. For "ab" as
// Str the key is 61 62 00 04. Because 0x00 is the smallest byte, every type of "ab" sorts before
// any longer name that starts with "ab", such as "abc".
std::vector<uint8_t> column_directory_key(std::span<const uint8_t> name, ColumnType type) {
  std::vector<uint8_t> key;
  key.reserve(name.size() + 2);
  for (uint8_t b : name) key.push_back(b == 0 ? 0x30 : b);
  key.push_back(0);
  key.push_back(column_type_code(type));
  return key;
}

ColumnarSerializer::ColumnarSerializer(Write& output)
    : counting_(output), directory_sink_(directory_bytes_), directory_(directory_sink_) {}

IoResult<void> ColumnarSerializer::start_column(std::span<const uint8_t> key) {
  // The comparison is over uint8_t, so it is unsigned bytewise. It is strict: a key equal to the
  // previous one is refused before current_key_ or the output is touched.
  if (has_previous_ && !std::lexicographical_compare(previous_key_.begin(), previous_key_.end(),
                                                     key.begin(), key.end())) {
    return IoFail(IoError::custom(
        IoErrorKind::InvalidInput,
        "Two columns would share one directory key (names that differ only in 0x00 against 0x30)"));
  }
  current_key_.assign(key.begin(), key.end());
  // Ranges are byte counts of everything this serializer has written so far, so they are offsets
  // from the start of the column data.
  column_start_ = counting_.written_bytes();
  return {};
}

IoResult<void> ColumnarSerializer::end_column() {
  auto r = directory_.insert(std::span<const uint8_t>(current_key_),
                             ByteRange{column_start_, counting_.written_bytes()});
  if (!r) return r;
  // The closed key becomes the base of the next order check. current_key_ is overwritten by the
  // next start_column.
  previous_key_.swap(current_key_);
  has_previous_ = true;
  return {};
}

IoResult<void> ColumnarSerializer::finish(uint32_t num_rows) {
  // The directory has been built in memory in directory_bytes_, so its length D is known only now.
  // It is written after all column data, and the footer carries D so that a reader can locate it
  // from the end of the file.
  if (auto r = directory_.finish(); !r) return r;
  std::vector<uint8_t> footer;
  footer.reserve(kColumnarFooterLen);
  append_le<uint64_t>(directory_bytes_.size(), footer);
  append_le<uint32_t>(num_rows, footer);
  append_le<uint32_t>(kColumnarFormatVersion, footer);
  footer.insert(footer.end(), std::begin(kColumnarMagic), std::end(kColumnarMagic));
  if (auto r = counting_.write_all(std::span<const uint8_t>(directory_bytes_)); !r) return r;
  if (auto r = counting_.write_all(std::span<const uint8_t>(footer)); !r) return r;
  return counting_.flush();
}

}  // namespace vantrel
