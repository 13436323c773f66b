// Opening one column's bytes.
#include "engine/columnar/reader/column.h"

#include "engine/common/endian.h"
#include "engine/common/file_slice.h"

namespace vantrel {
namespace {

// Splits [first part][rest][u32 LE length of the first part].
IoResult<std::pair<SharedBytes, SharedBytes>> split_by_trailer(const SharedBytes& bytes) {
  // Without 4 bytes there is no room for the trailing length word.
  if (bytes.len() < 4) return IoFail(IoError::invalid_data("Column bytes end before their length word"));
  const size_t body_len = bytes.len() - 4;
  // The last 4 bytes give the first part's length. With 100 bytes, body_len is 96. A first_len of
  // 30 gives a first part of [0, 30) and a rest of [30, 96).
  const uint32_t first_len = read_le<uint32_t>(bytes.data() + body_len);
  // A first_len equal to body_len passes and leaves the rest empty; only a longer one is rejected.
  if (first_len > body_len) {
    return IoFail(IoError::invalid_data("Column length word exceeds the column bytes"));
  }
  return std::make_pair(bytes.slice(0, first_len), bytes.slice(first_len, body_len));
}

}  // namespace

template <class T>
IoResult<Column<T>> open_numeric_column(SharedBytes bytes) {
  // The index part is opened before the values part, and the first failure is returned unchanged.
  auto parts = split_by_trailer(bytes);
  if (!parts) return IoFail(parts.error());
  auto index = open_column_index(parts->first);
  if (!index) return IoFail(index.error());
  auto values = open_u64_values<T>(parts->second);
  if (!values) return IoFail(values.error());
  return Column<T>{std::move(*index), std::move(*values)};
}

// These explicit instantiations match the header's extern declarations. They are the only T for
// which `open_numeric_column` is defined.
template IoResult<Column<bool>> open_numeric_column<bool>(SharedBytes);
template IoResult<Column<int64_t>> open_numeric_column<int64_t>(SharedBytes);
template IoResult<Column<uint64_t>> open_numeric_column<uint64_t>(SharedBytes);
template IoResult<Column<double>> open_numeric_column<double>(SharedBytes);
template IoResult<Column<DateTime>> open_numeric_column<DateTime>(SharedBytes);

namespace {

// Both IP openers share this parsing, so IP columns use the same trailer frame as numeric columns,
// with a 128-bit values block as the rest.
IoResult<std::pair<ColumnIndex, std::shared_ptr<const CompactSpaceReader>>> open_u128_parts(
    const SharedBytes& bytes) {
  auto parts = split_by_trailer(bytes);
  if (!parts) return IoFail(parts.error());
  auto index = open_column_index(parts->first);
  if (!index) return IoFail(index.error());
  auto values = open_u128_values(parts->second);
  if (!values) return IoFail(values.error());
  return std::make_pair(std::move(*index), std::move(*values));
}

}  // namespace

IoResult<Column<u128>> open_u128_column(SharedBytes bytes) {
  auto parts = open_u128_parts(bytes);
  if (!parts) return IoFail(parts.error());
  return Column<u128>{std::move(parts->first), std::move(parts->second)};
}

// The index is kept as it is, while the 128-bit reader is wrapped in a `CompactCodeView` so its
// values read as u64 codes.
IoResult<Column<uint64_t>> open_u128_column_as_codes(SharedBytes bytes) {
  auto parts = open_u128_parts(bytes);
  if (!parts) return IoFail(parts.error());
  return Column<uint64_t>{std::move(parts->first),
                          std::make_shared<const CompactCodeView>(std::move(parts->second))};
}

IoResult<DictionaryColumn> open_dict_column(SharedBytes bytes) {
  auto parts = split_by_trailer(bytes);
  if (!parts) return IoFail(parts.error());
  // The first part is the sorted-string dictionary. The rest is a complete numeric column of
  // ordinals, with its own trailer, which is opened as raw u64 codes.
  auto dictionary = SSTableDictionary<VoidSSTable>::open(FileSlice(parts->first));
  if (!dictionary) return IoFail(dictionary.error());
  auto ords = open_u64_column(parts->second);
  if (!ords) return IoFail(ords.error());
  return DictionaryColumn{
      std::make_shared<const SSTableDictionary<VoidSSTable>>(std::move(*dictionary)),
      std::move(*ords)};
}

IoResult<std::optional<std::vector<uint8_t>>> DictionaryColumn::ord_to_term(uint64_t ord) const {
  // An ordinal past the term count gives an empty result, not an error, and no stream is opened.
  if (ord >= dictionary->num_terms()) return std::optional<std::vector<uint8_t>>();
  auto stream = dictionary->stream().into_stream();
  if (!stream) return IoFail(stream.error());
  // The stream is scanned from the first term until the ordinal matches, so the cost grows with
  // `ord`.
  while (stream->advance()) {
    if (stream->term_ordinal() == ord) {
      const auto key = stream->key();
      return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(key.begin(), key.end()));
    }
  }
  // A stream that stopped on a read error fails. One that simply ran out without a match gives an
  // empty result.
  if (stream->error()) return IoFail(*stream->error());
  return std::optional<std::vector<uint8_t>>();
}

IoResult<std::vector<std::vector<uint8_t>>> DictionaryColumn::terms() const {
  std::vector<std::vector<uint8_t>> out;
  // An empty dictionary returns an empty list without opening a stream.
  if (dictionary->num_terms() == 0) return out;
  auto stream = dictionary->stream().into_stream();
  if (!stream) return IoFail(stream.error());
  // Keys are appended in stream order, so out[i] is the term of ordinal i.
  while (stream->advance()) {
    const auto key = stream->key();
    out.emplace_back(key.begin(), key.end());
  }
  if (stream->error()) return IoFail(*stream->error());
  return out;
}

}  // namespace vantrel
