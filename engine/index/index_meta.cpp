/*
 * Reads and writes the index meta file. Reading checks the bytes as UTF-8, parses JSON, then runs
 * nested record readers for the index, segments, deletes, settings, sort field and compressor.
 * Each reader lists its keys, which ones are required in object form and in array form, and fills
 * its struct by key index in a callback. Any JSON failure becomes a data-corruption error on the
 * meta file that quotes the whole content. Segments read are given a cleared temporary-store flag
 * and tracked in the caller's inventory. Writing renders pretty JSON and replaces the file
 * atomically between two directory syncs.
 */
#include "engine/index/index_meta.h"

#include <array>
#include <functional>
#include <span>

#include "engine/common/texts.h"
#include "engine/common/utf8.h"
#include "engine/schema/schema_json.h"

namespace vantrel {
namespace {

using FieldReader = std::function<JsonResult<void>(size_t index, const JsonValue& value)>;

// Reads a record of the meta file, given as an object or as an array (a longer array is refused
// as trailing characters).
JsonResult<void> read_record(const JsonValue& value, std::span<const std::string_view> keys,
                             std::string_view struct_name, std::span<const bool> array_required,
                             std::span<const bool> object_required, const FieldReader& read_field) {
  // The callers pass array requirements before object requirements, while the form takes the
  // object list first; extra array elements are reported as trailing characters.
  return read_json_record(value,
                          JsonRecordForm{keys, struct_name, object_required, array_required,
                                         JsonRecordForm::Extra::TrailingCharacters},
                          read_field);
}

template <class T>
JsonResult<void> assign(JsonResult<T> r, T& out) {
  if (!r) return tl::unexpected(r.error());
  out = std::move(*r);
  return {};
}

JsonResult<DeleteMeta> read_delete_meta(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"num_deleted_docs", "opstamp"};
  // Both keys are required in both forms.
  static constexpr std::array<bool, 2> kRequired = {true, true};
  DeleteMeta meta;
  auto r = read_record(value, kKeys, "struct DeleteMeta", kRequired, kRequired,
                       [&](size_t i, const JsonValue& v) -> JsonResult<void> {
                         if (i == 0) return assign(read_json_u32(v), meta.num_deleted_docs);
                         return assign(read_json_u64(v), meta.opstamp);
                       });
  if (!r) return tl::unexpected(r.error());
  return meta;
}

JsonResult<InnerSegmentMeta> read_segment_entry(const JsonValue& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"segment_id", "max_doc", "deletes"};
  // A segment may omit `deletes` only in object form, leaving the field as constructed; in array
  // form all three entries are needed.
  static constexpr std::array<bool, 3> kObjectRequired = {true, true, false};
  static constexpr std::array<bool, 3> kArrayRequired = {true, true, true};
  InnerSegmentMeta meta;
  auto r = read_record(
      value, kKeys, "struct InnerSegmentMeta", kArrayRequired, kObjectRequired,
      [&](size_t i, const JsonValue& v) -> JsonResult<void> {
        switch (i) {
          case 0: {
            auto text = read_json_string(v);
            if (!text) return tl::unexpected(text.error());
            auto id = SegmentId::from_uuid_string(*text);
            // A string that is not a valid UUID becomes a custom error located at the value.
            if (!id) return tl::unexpected(json_custom_error(id.error(), v.type_error_position()));
            meta.segment_id = *id;
            return {};
          }
          case 1:
            return assign(read_json_u32(v), meta.max_doc);
          default:
            // An explicit null means the segment has no deletes.
            if (v.is_null()) {
              meta.deletes.reset();
              return {};
            }
            auto deletes = read_delete_meta(v);
            if (!deletes) return tl::unexpected(deletes.error());
            meta.deletes = *deletes;
            return {};
        }
      });
  if (!r) return tl::unexpected(r.error());
  return meta;
}

JsonResult<IndexSortByField> read_sort_by_field(const JsonValue& value) {
  static constexpr std::array<std::string_view, 2> kKeys = {"field", "order"};
  static constexpr std::array<bool, 2> kRequired = {true, true};
  IndexSortByField sort;
  auto r = read_record(value, kKeys, "struct IndexSortByField", kRequired, kRequired,
                       [&](size_t i, const JsonValue& v) -> JsonResult<void> {
                         if (i == 0) return assign(read_json_string(v), sort.field);
                         auto order = read_json_variant(v, {"Asc", "Desc"});
                         if (!order) return tl::unexpected(order.error());
                         // The variant index follows the list order: 0 is Asc and 1 is Desc.
                         sort.order = *order == 0 ? SortOrder::Asc : SortOrder::Desc;
                         return {};
                       });
  if (!r) return tl::unexpected(r.error());
  return sort;
}

JsonResult<Compressor> read_compressor(const JsonValue& value) {
  // `zstd` is recognized both as a bare string and as a one-key object, and is refused with its
  // own message before the general variant read.
  const bool names_zstd =
      (value.is_string() && value.as_string() == "zstd") ||
      (value.is_object() && value.members().size() == 1 && value.members()[0].key == "zstd");
  if (names_zstd) {
    return tl::unexpected(json_custom_error(
        "unsupported variant `zstd`, please enable Vantrel's `zstd-compression` feature",
        value.type_error_position()));
  }
  auto index = read_json_variant(value, {"none", "lz4"});
  if (!index) return tl::unexpected(index.error());
  // Index 0 is none and 1 is lz4; any other name fails inside `read_json_variant`.
  return *index == 0 ? Compressor::None : Compressor::Lz4;
}

JsonResult<IndexSettings> read_index_settings(const JsonValue& value) {
  static constexpr std::array<std::string_view, 4> kKeys = {"sort_by_field", "docstore_compression",
                                                            "docstore_compress_dedicated_thread",
                                                            "docstore_blocksize"};
  // In object form every setting may be missing and keeps its `IndexSettings` default; in array
  // form only `sort_by_field` is required.
  static constexpr std::array<bool, 4> kArrayRequired = {true, false, false, false};
  static constexpr std::array<bool, 4> kObjectRequired = {false, false, false, false};
  IndexSettings settings;
  auto r = read_record(value, kKeys, "struct IndexSettings", kArrayRequired, kObjectRequired,
                       [&](size_t i, const JsonValue& v) -> JsonResult<void> {
                         switch (i) {
                           case 0: {
                             if (v.is_null()) {
                               settings.sort_by_field.reset();
                               return {};
                             }
                             auto sort = read_sort_by_field(v);
                             if (!sort) return tl::unexpected(sort.error());
                             settings.sort_by_field = std::move(*sort);
                             return {};
                           }
                           case 1:
                             return assign(read_compressor(v), settings.docstore_compression);
                           case 2:
                             return assign(read_json_bool(v),
                                           settings.docstore_compress_dedicated_thread);
                           default: {
                             // The block size may be any value up to `SIZE_MAX`; "usize" is only
                             // the type name used in the error text.
                             auto n = read_json_unsigned(v, SIZE_MAX, "usize");
                             if (!n) return tl::unexpected(n.error());
                             settings.docstore_blocksize = static_cast<size_t>(*n);
                             return {};
                           }
                         }
                       });
  if (!r) return tl::unexpected(r.error());
  return settings;
}

// The meta as read, before its segments are registered.
struct UntrackedIndexMeta {
  std::vector<InnerSegmentMeta> segments;
  IndexSettings index_settings;
  SchemaPtr schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

JsonResult<UntrackedIndexMeta> read_untracked_meta(const JsonValue& value) {
  static constexpr std::array<std::string_view, 5> kKeys = {"segments", "index_settings", "schema",
                                                            "opstamp", "payload"};
  // `index_settings` may be missing in both forms and `payload` in object form; missing keys leave
  // the defaults in `meta`.
  static constexpr std::array<bool, 5> kObjectRequired = {true, false, true, true, false};
  static constexpr std::array<bool, 5> kArrayRequired = {true, false, true, true, true};
  UntrackedIndexMeta meta;
  auto r = read_record(value, kKeys, "struct UntrackedIndexMeta", kArrayRequired, kObjectRequired,
                       [&](size_t i, const JsonValue& v) -> JsonResult<void> {
                         switch (i) {
                           case 0: {
                             auto elements = read_json_array(v, "a sequence");
                             if (!elements) return tl::unexpected(elements.error());
                             meta.segments.clear();
                             for (const auto& element : *elements) {
                               auto segment = read_segment_entry(element);
                               // One bad segment entry fails the whole meta file.
                               if (!segment) return tl::unexpected(segment.error());
                               meta.segments.push_back(std::move(*segment));
                             }
                             return {};
                           }
                           case 1:
                             return assign(read_index_settings(v), meta.index_settings);
                           case 2:
                             return assign(read_schema_json(v), meta.schema);
                           case 3:
                             return assign(read_json_u64(v), meta.opstamp);
                           default: {
                             if (v.is_null()) {
                               meta.payload.reset();
                               return {};
                             }
                             auto text = read_json_string(v);
                             if (!text) return tl::unexpected(text.error());
                             meta.payload = std::move(*text);
                             return {};
                           }
                         }
                       });
  if (!r) return tl::unexpected(r.error());
  return meta;
}

VantrelError meta_corrupted(std::string comment) {
  return VantrelError::data_corrupted(
      DataCorruption::in_file(meta_file_path(), std::move(comment)));
}

}  // namespace

// Any compressor other than `None` is written as "lz4".
const char* compressor_json_name(Compressor c) { return c == Compressor::None ? "none" : "lz4"; }

const std::string& meta_file_path() {
  // A function-local static is initialized once and is thread-safe since C++11, so the returned
  // reference stays valid.
  static const std::string path = "meta.json";
  return path;
}

void serialize_index_meta(const IndexMeta& meta, JsonWriter& w) {
  w.begin_object();
  w.key("index_settings");
  w.begin_object();
  // An absent sort field writes no key, which the reader accepts because the key is optional in
  // object form.
  if (const auto& sort = meta.index_settings.sort_by_field) {
    w.key("sort_by_field");
    w.begin_object();
    w.member_string("field", sort->field);
    w.member_string("order", sort->order == SortOrder::Asc ? "Asc" : "Desc");
    w.end_object();
  }
  w.member_string("docstore_compression",
                  compressor_json_name(meta.index_settings.docstore_compression));
  // The flag is written only when false; when it is omitted, reading keeps the `IndexSettings`
  // default for it.
  if (!meta.index_settings.docstore_compress_dedicated_thread) {
    w.member_bool("docstore_compress_dedicated_thread", false);
  }
  w.member_u64("docstore_blocksize", meta.index_settings.docstore_blocksize);
  w.end_object();

  w.key("segments");
  w.begin_array();
  for (const auto& segment : meta.segments) {
    w.begin_object();
    w.member_string("segment_id", segment.id().uuid_string());
    w.member_u64("max_doc", segment.max_doc());
    // `deletes` is always written, as null when there are none, so each segment object carries all
    // three keys.
    w.key("deletes");
    if (const auto& deletes = segment.deletes()) {
      w.begin_object();
      w.member_u64("num_deleted_docs", deletes->num_deleted_docs);
      w.member_u64("opstamp", deletes->opstamp);
      w.end_object();
    } else {
      w.value_null();
    }
    w.end_object();
  }
  w.end_array();

  w.key("schema");
  write_schema_json(*meta.schema, w);
  w.member_u64("opstamp", meta.opstamp);
  // The payload is omitted when absent; the reader takes a missing key or null as no payload.
  if (meta.payload) w.member_string("payload", *meta.payload);
  w.end_object();
}

std::string index_meta_file_content(const IndexMeta& meta) {
  std::string out;
  // 128 is only a starting capacity; the string grows as the writer appends.
  out.reserve(128);
  JsonWriter writer(out, JsonWriter::Style::Pretty);
  serialize_index_meta(meta, writer);
  // The pretty output is ended with a newline.
  out += '\n';
  return out;
}

Result<IndexMeta> parse_index_meta(std::string_view text,
                                   const std::shared_ptr<SegmentInventory>& inventory) {
  // The error carries the parser's message and the whole file text, quoted.
  auto fail = [&](const JsonError& e) {
    return Error(meta_corrupted("Meta file cannot be deserialized. " + e.debug() +
                                ". Content: " + debug_quote(text)));
  };
  auto value = parse_json(text);
  if (!value) return fail(value.error());
  auto untracked = read_untracked_meta(*value);
  if (!untracked) return fail(untracked.error());

  IndexMeta meta;
  meta.index_settings = std::move(untracked->index_settings);
  meta.schema = std::move(untracked->schema);
  meta.opstamp = untracked->opstamp;
  meta.payload = std::move(untracked->payload);
  meta.segments.reserve(untracked->segments.size());
  for (auto& segment : untracked->segments) {
    // Each segment read from the file gets a fresh flag set to false, so no committed segment is
    // marked as using its temporary store.
    segment.temp_store_in_use = std::make_shared<std::atomic<bool>>(false);
    // Tracking makes each committed segment count as living for garbage collection.
    meta.segments.push_back(track_segment_meta(inventory, std::move(segment)));
  }
  return meta;
}

Result<IndexMeta> read_meta_file(const Directory& directory,
                                 const std::shared_ptr<SegmentInventory>& inventory) {
  auto bytes = directory.read_all(meta_file_path());
  if (!bytes) return Error(VantrelError::read_open(std::move(bytes.error())));
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // Invalid UTF-8 gets its own message before JSON parsing is tried.
  if (!utf8::is_valid(text)) {
    return Error(meta_corrupted("Meta file does not contain valid utf8 file."));
  }
  return parse_index_meta(text, inventory);
}

Result<void> write_meta_file(const IndexMeta& meta, const Directory& directory) {
  const std::string content = index_meta_file_content(meta);
  // The directory is synced before the meta file is replaced, so the entries of files written
  // earlier reach disk before a meta file that may name them.
  auto synced = directory.sync_dir();
  if (!synced) return Error(VantrelError::io(std::move(synced.error())));
  auto written = directory.write_atomically(
      meta_file_path(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
  if (!written) return Error(VantrelError::io(std::move(written.error())));
  // A commit is reported done only once the rename itself is durable: garbage collection that
  // follows unlinks the files the previous meta file named.
  synced = directory.sync_dir();
  if (!synced) return Error(VantrelError::io(std::move(synced.error())));
  return {};
}

}  // namespace vantrel
