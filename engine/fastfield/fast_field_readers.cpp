// Opening a segment's fast fields and finding a field's column.
#include "engine/fastfield/fast_field_readers.h"

#include <fmt/format.h>

#include "engine/columnar/column_values/views.h"
#include "engine/columnar/reader/column_handle.h"
#include "engine/common/texts.h"
#include "engine/schema/json_path.h"

namespace vantrel {
namespace {

bool field_is_fast(const FieldType& type) { return type.is_fast(); }

}  // namespace

// Opens the columnar reader over the slice and passes a failure on as an IoFail carrying the
// reader's error. On success, the reader and the schema are moved into the returned readers.
IoResult<FastFieldReaders> open_columnar(const FileSlice& file, SchemaPtr schema) {
  auto reader = ColumnarReader::open(file);
  if (!reader) return IoFail(reader.error());
  return FastFieldReaders(std::move(*reader), std::move(schema));
}

// `find_field_and_path` splits the request into a schema field and the rest of the path. A request
// that matches no field gives an empty optional, not an error.
Result<std::optional<std::string>> FastFieldReaders::resolve_column_name(
    std::string_view requested) const {
  const auto found = find_field_and_path(*schema_, requested);
  if (!found) return std::optional<std::string>();
  const auto& [field, path] = *found;
  const FieldEntry& entry = schema_->get_field_entry(field);
  const bool is_json = entry.field_type.kind() == FieldType::Kind::JsonObject;
  // One test covers two cases that both name no column: a JSON field with an empty path (true ==
  // true), and a non-JSON field with a path left over (false == false). In the test, "attrs" alone
  // gives nothing.
  if (is_json == path.empty()) return std::optional<std::string>();
  // The fast check comes after the shape check, so a non-fast field that names no column still
  // gives nothing rather than InvalidArgument.
  if (!field_is_fast(entry.field_type)) {
    return Error(VantrelError::invalid_argument(
        fmt::format("Field {} is not configured as fast field", debug_quote(requested))));
  }
  if (!is_json) return std::optional<std::string>(entry.name);
  // The field name is pushed before `expand_dots` is set, so the option only affects the path
  // segments. In the test, "attrs.a\.b" becomes "attrs", "a", "b" with expansion on, and "attrs",
  // "a.b" with it off.
  JsonPathWriter writer;
  writer.push(entry.name);
  writer.set_expand_dots(entry.field_type.json_object_options()->expand_dots_enabled);
  for (const std::string& segment : split_json_path(path)) writer.push(segment);
  return std::optional<std::string>(writer.as_str());
}

Result<SharedColumnValues<uint64_t>> open_fast_field_column(const FastFieldReaders& readers,
                                                            std::string_view field_name) {
  // An unknown name fails here with FieldNotFound, before resolution could turn it into an empty
  // optional.
  VANTREL_TRY(readers.schema()->get_field(field_name));
  auto column_name = readers.resolve_column_name(field_name);
  if (!column_name) return Error(std::move(column_name.error()));
  if (*column_name) {
    auto handles = readers.columnar().columns_named(**column_name);
    if (!handles) return Error(VantrelError::io(std::move(handles.error())));
    // Only the first column of that name is read; other columns sharing the name are ignored.
    if (!handles->empty()) {
      auto column = open_handle_as_u64(handles->front());
      if (!column) return Error(VantrelError::io(std::move(column.error())));
      // The view takes each row's first value and uses 0 for rows without one. In the test, rows
      // {5, 1}, {} and {9} read 5, 0 and 9.
      return SharedColumnValues<uint64_t>(std::make_shared<const FirstValueView>(
          std::move(column->index), std::move(column->values), 0));
    }
  }
  // Reached both when the request resolves to no column name and when the file holds no column of
  // that name.
  return Error(VantrelError::schema_error(
      fmt::format("Fast field not available: '{}'", debug_quote(field_name))));
}

Result<std::pair<uint32_t, SharedColumnValues<uint64_t>>> next_sort_column(
    const FastFieldReaders& readers, uint32_t ordinal, std::string_view field_name) {
  auto values = open_fast_field_column(readers, field_name);
  if (!values) return Error(std::move(values.error()));
  return std::make_pair(ordinal, std::move(*values));
}

// Each column's ordinal is its index in `segments`. The first failing segment returns its error,
// and the columns already collected are dropped.
Result<std::vector<std::pair<uint32_t, SharedColumnValues<uint64_t>>>> collect_sort_columns(
    std::span<const FastFieldReaders* const> segments, std::string_view field_name) {
  std::vector<std::pair<uint32_t, SharedColumnValues<uint64_t>>> out;
  out.reserve(segments.size());
  for (size_t i = 0; i < segments.size(); ++i) {
    auto step = next_sort_column(*segments[i], static_cast<uint32_t>(i), field_name);
    if (!step) return Error(std::move(step.error()));
    out.push_back(std::move(*step));
  }
  return out;
}

}  // namespace vantrel
