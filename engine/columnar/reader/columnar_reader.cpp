// Opening a columnar file and walking its column directory.
#include "engine/columnar/reader/columnar_reader.h"

#include <fmt/format.h>

#include "engine/columnar/writer/columnar_serializer.h"
#include "engine/common/endian.h"
#include "engine/common/utf8.h"

namespace vantrel {
namespace {

// Walks the bytes one decoded sequence at a time. Valid sequences are copied as they are, and each
// invalid one becomes a single replacement character. The walk then advances by the decoded
// length.
std::string lossy_utf8(std::span<const uint8_t> bytes) {
  const std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const utf8::Decoded d = utf8::decode(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      utf8::append(utf8::kReplacement, out);
    }
    i += d.len;
  }
  return out;
}

}  // namespace

IoResult<std::shared_ptr<const ColumnarReader>> ColumnarReader::open(const FileSlice& file) {
  // The footer is read as a u64 directory length at offset 0, a u32 row count at 8 and a u64
  // version-and-magic at 12, which makes 20 bytes.
  if (file.len() < kColumnarFooterLen) return IoFail(IoError::invalid_data("Invalid data"));
  auto [body, footer_slice] = file.split_from_end(kColumnarFooterLen);
  auto footer = footer_slice.read_bytes();
  if (!footer) return IoFail(footer.error());
  // The read may return a different length than requested, so the footer size is checked again
  // before indexing into it.
  if (footer->len() != kColumnarFooterLen) return IoFail(IoError::invalid_data("Invalid data"));
  const uint8_t* f = footer->data();
  if (read_le<uint64_t>(f + 12) != kColumnarVersionAndMagic) {
    return IoFail(IoError::invalid_data("Invalid data"));
  }
  const uint64_t directory_len = read_le<uint64_t>(f);
  const uint32_t num_rows = read_le<uint32_t>(f + 8);
  // The directory occupies the body's tail. For example, a 1000-byte body with directory_len 200
  // gives column data [0, 800) and a directory [800, 1000).
  if (directory_len > body.len()) {
    return IoFail(IoError::invalid_data("Columnar directory length exceeds the file"));
  }
  auto [column_data, directory_slice] = body.split(body.len() - directory_len);
  auto directory = SSTableDictionary<RangeSSTable>::open(directory_slice);
  if (!directory) return IoFail(directory.error());
  return std::shared_ptr<const ColumnarReader>(
      new ColumnarReader(std::move(*directory), std::move(column_data), num_rows));
}

IoResult<ColumnHandle> ColumnarReader::handle_of(std::span<const uint8_t> key,
                                                 const ByteRange& range) const {
  // A key is the name bytes, a separator byte, then the type code as its last byte. The empty
  // check guards `back()`.
  if (key.empty()) return IoFail(IoError::invalid_data("Empty column name."));
  const uint8_t code = key.back();
  const auto type = column_type_from_code(code);
  if (!type) return IoFail(IoError::invalid_data(fmt::format("Unknown column code `{}`", code)));
  // The type code is checked first, so a one-byte key with a known code fails here instead.
  if (key.size() < 2) return IoFail(IoError::invalid_data("Column key without a name separator"));
  // The entry's byte range must be well ordered and lie within the column data before it is
  // sliced.
  if (range.start > range.end || range.end > column_data_.len()) {
    return IoFail(IoError::invalid_data("Column range lies outside the column data"));
  }
  return ColumnHandle{
      column_data_.slice(static_cast<size_t>(range.start), static_cast<size_t>(range.end)), *type};
}

IoResult<std::vector<ColumnHandle>> ColumnarReader::columns_named(
    std::span<const uint8_t> name) const {
  std::vector<ColumnHandle> handles;
  // An empty directory returns no handles without opening a stream.
  if (directory_.num_terms() == 0) return handles;
  // Keys for `name` are name, 0, code, so the range [name 0, name 1) holds exactly them. Looking
  // up "ab" excludes "abc…" keys, because 'c' sorts above both 0 and 1.
  std::vector<uint8_t> from(name.begin(), name.end());
  from.push_back(0);
  std::vector<uint8_t> to(name.begin(), name.end());
  to.push_back(1);
  auto stream = directory_
                    .range(Bound::included(std::span<const uint8_t>(from)),
                           Bound::excluded(std::span<const uint8_t>(to)))
                    .into_stream();
  if (!stream) return IoFail(stream.error());
  while (stream->advance()) {
    auto handle = handle_of(stream->key(), stream->value());
    // The first bad entry aborts the whole lookup instead of being skipped.
    if (!handle) return IoFail(handle.error());
    handles.push_back(std::move(*handle));
  }
  if (stream->error()) return IoFail(*stream->error());
  return handles;
}

IoResult<std::vector<ColumnarReader::NamedColumn>> ColumnarReader::all_columns() const {
  std::vector<NamedColumn> columns;
  if (directory_.num_terms() == 0) return columns;
  auto stream = directory_.stream().into_stream();
  if (!stream) return IoFail(stream.error());
  while (stream->advance()) {
    const auto key = stream->key();
    auto handle = handle_of(key, stream->value());
    if (!handle) return IoFail(handle.error());
    // This drops the separator and type code. `handle_of` has already rejected keys shorter than 2
    // bytes.
    const auto name = key.first(key.size() - 2);
    // Both the lossy UTF-8 name and the raw name bytes are kept, so a name that is not valid UTF-8
    // can still be matched exactly.
    columns.push_back({lossy_utf8(name), {name.begin(), name.end()}, std::move(*handle)});
  }
  if (stream->error()) return IoFail(*stream->error());
  return columns;
}

}  // namespace vantrel
